// The service host: the service body (`run`) that both the systemd service and "debug" use, and the
// pieces of its start-up (log rotation, the service log, the crash log).
#pragma once

#include <string>

#include "client/ipc/pipe.h"
#include "client/net/error.h"
#include "client/service/store.h"
#include "client/service/timings.h"

namespace tervik::service {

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
};

// Reads the words after the command word, starting from timings: "--data", "--socket" and "--key"
// with their paths, and for tests "--stop-limit" with a duration in whole ms or s ("300ms", "2s";
// replaces timings.stop) and "--stall-stop" with "loop" or "requests". Other words, and values that
// do not parse, are ignored.
HostOptions ParseHostFlags(int argc, const char* const* argv, int first, const Timings& timings = {});

// The service body. asService: started by the service manager (systemd: reports readiness, stops on
// SIGTERM; Windows: the service dispatcher, with stop, shutdown and power events); otherwise the
// "debug" face, which prints "работаю, Ctrl+C для выхода" and stops on Ctrl+C (or SIGTERM, or the
// console closing).
// Returns the start-up error (data directory or socket); success after a stop. A stop that runs past
// timings.stop logs what had not finished and ends the process with kExitStopTimedOut.
net::Error run(const HostOptions& opt, bool asService);

// The folder of the running program (the current folder when it cannot be found).
std::string programDir();

// Opens the data directory and removes the bypass routes its state.json lists (uninstall).
void removeLeftRoutes(const HostOptions& opt);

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

}  // namespace tervik::service
