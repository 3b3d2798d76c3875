// The service host: the service body (`run`) that both the systemd service and "debug" use, and the
// pieces of its start-up (log rotation, the service log, the crash log).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/core/endpoints.h"
#include "client/ipc/pipe.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/service/store.h"
#include "client/service/timings.h"

namespace tervik::service {

class Daemon;

// The exit code of a service whose stop ran past its limit (timings.stop): the process is ended with
// work still running, and the service manager records a failure.
inline constexpr int kExitStopTimedOut = 1;

// For tests of the stop limit: a step of the stop that is made never to finish.
enum class StallStop {
  none,
  loop,      // the daemon's loop (it takes the tunnel down)
  requests,  // the socket's requests in flight
};

// Where the service keeps its files and listens. The defaults are the installed paths; tests and
// "debug --data DIR --socket PATH --key PATH" use their own.
struct HostOptions {
  std::string dataDir = DataDir();
  std::string socketPath = ipc::kSocketPath;
  std::string keyPath = kMachineKeyPath;
  Timings timings;
  StallStop stallStop = StallStop::none;
  // Stand-ins for "debug" run against test servers; empty keeps the built-in ones. The systemd
  // face never reads them.
  std::string extraCAFile;          // a PEM CA trusted beside the system store, by every HTTPS client
  std::string endpointsFile;        // a JSON object over core::Endpoints (readEndpoints)
  std::string makerHost;            // "host" or "host:port" of manifests, installers and reports
  std::vector<std::string> engine;  // the engine's command line in place of the xray found
  // Subscriptions from this machine's own addresses are fetched: "debug" only (Deps).
  bool localSubscriptions = false;
  // The socket's rule on the peer's process after its uid (ipc::ServeOptions::allowProcess): the
  // login session rule of the systemd face; empty for "debug".
  std::function<bool(uint32_t uid, int pid)> allowProcess;
};

// Reads the words after the command word, starting from timings: "--data", "--socket" and "--key"
// with their paths, and for tests "--stop-limit" with a duration in whole ms or s ("300ms", "2s";
// replaces timings.stop), "--stall-stop" with "loop" or "requests", "--ca FILE", "--endpoints FILE",
// "--maker HOST", and "--engine PROGRAM" followed by any number of "--engine-arg WORD" (a given
// "--engine" starts the command line anew). Other words, and values that do not parse, are ignored.
HostOptions ParseHostFlags(int argc, const char* const* argv, int first, const Timings& timings = {});

// The largest endpoints file read.
inline constexpr size_t kMaxEndpointsFile = 64 * 1024;

// Endpoints from JSON text: an object whose keys are field names of core::Endpoints
// ("connectivityHTTPS", "ipEcho", "tunnelDNS", ...) with text values, each replacing that field of
// the built-in record. Anything else (not an object, an unknown key, a value that is not text, an
// empty value) is an error naming it: a misspelt key must not leave a built-in host in place.
net::Result<core::Endpoints> parseEndpoints(std::string_view text);
// The same from a file of at most kMaxEndpointsFile bytes.
net::Result<core::Endpoints> readEndpoints(const std::string& path);

// The service body. asService: started by the service manager (systemd: reports readiness, stops on
// SIGTERM; Windows: the service dispatcher, with stop, shutdown and power events); otherwise the
// "debug" face, which prints "работаю, Ctrl+C для выхода" and stops on Ctrl+C (or SIGTERM, or the
// console closing).
// Returns the start-up error (data directory or socket); success after a stop. A stop that runs past
// timings.stop logs what had not finished and ends the process with kExitStopTimedOut.
net::Error run(const HostOptions& opt, bool asService);

// The folder of the running program (the current folder when it cannot be found).
std::string programDir();

// What a run that never took its tunnel down left ("off", "uninstall"): the bypass routes the data
// directory's state.json lists, and the DNS guard, whose table is its own record.
void removeLeftovers(const HostOptions& opt);

// Renames service.log and engine.log of logsDir to "<name>.1" when larger than 2 MiB; errors are
// ignored.
void rotateLogs(const std::string& logsDir);

// Rotates, then points the process-wide logger at logsDir/service.log (standard error when the file
// cannot be opened).
void openLog(const std::string& logsDir);

// Opens logsDir/crash.log and makes it the destination of crash reports: an uncaught exception or a
// fatal signal writes its reason and a backtrace there before the process ends. Silently does
// nothing when the file cannot be opened.
void openCrashLog(const std::string& logsDir);

// The crash log's line for std::terminate: the log prefix, "аварийное завершение: " and what the
// exception in flight says ("неизвестное исключение" when there is none or it is no std::exception).
std::string terminateLine();

// The running service shared by both platforms' run(): the daemon, its loop and the socket's server,
// each on a thread of its own. The platform part waits for its stop request (signals, the service
// manager, the console) and then calls Stop.
class ServiceBody {
 public:
  // Checks the stand-ins of "debug" first (a bad one must not leave a service talking to the
  // built-in hosts), then opens the data directory and the logs, makes the daemon and listens.
  static net::Result<std::unique_ptr<ServiceBody>> Start(const HostOptions& opt);
  ~ServiceBody();

  Daemon& daemon() { return *d_; }

  // No new requests, the loop takes the tunnel down, requests already accepted finish; all of it
  // within the stop limit. False, with what was left logged, when something had not finished: then
  // threads still hold the daemon, and the caller ends the process (kExitStopTimedOut).
  bool Stop();

 private:
  ServiceBody() = default;
  HostOptions opt_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<ipc::Listener> listener_;
  net::CancelContext ctx_ = net::Context().WithCancel();
  std::future<void> loopDone_, serverDone_;
  std::thread loop_, server_;
  bool stopCalled_ = false;
  bool stopped_ = false;
};

// Platform pieces of the service body: hands freed heap back to the system after the start (a no-op
// where the allocator does it by itself); the word for the server's requests in the stop log.
void releaseFreedMemory();
extern const char* const kRequestsWord;

}  // namespace tervik::service
