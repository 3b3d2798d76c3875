// The command line of tervik-service: the command words and their effects on the service (the
// systemd unit on Linux, the service manager's "tervik" on Windows).
//
// Everything that touches the system goes through System, so tests can record the argument vectors
// and the unit file text instead of installing anything.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/net/context.h"
#include "client/net/error.h"
#include "client/service/host.h"

namespace tervik::service {

inline constexpr const char* kUnitName = "tervik.service";
// The service's name with the Windows service manager.
inline constexpr const char* kServiceName = "tervik";
inline constexpr const char* kUnitPath = "/etc/systemd/system/tervik.service";

inline constexpr const char* kNotByHand = "это служба tervik; ставится установщиком";
inline constexpr const char* kOffDone =
    "Туннель tervik выключен, интернет идёт напрямую.\n"
    "Служба снова запустится после перезагрузки или кнопкой в окне.";
inline constexpr const char* kOffFailed = "Не удалось выключить службу tervik: ";

// What a finished program left: its exit code and, when captured, its output.
struct Ran {
  net::Error error;  // set when the program could not be started at all
  int code = -1;     // exit code; -1 when it died from a signal
  std::string out;
  std::string err;
};

struct System {
  // Runs argv[0] (looked up in PATH) with the rest as arguments, never through a shell. capture:
  // collect the output; otherwise the program shares this process's terminal.
  std::function<Ran(const std::vector<std::string>& argv, bool capture)> run;
  std::function<bool()> isRoot;
  std::function<net::Result<std::string>()> exePath;
  // True when the service manager (systemd, or Windows' own) started this process as a service.
  std::function<bool()> startedBySystemd;
  std::function<bool(const std::string& path)> exists;
  std::function<net::Error(const std::string& path, const std::string& text)> writeFile;
  std::function<net::Error(const std::string& path)> removeFile;
  // Sends "disconnect" to the running service; the answer and any error are ignored.
  std::function<void(const net::Context& ctx)> disconnect;
  // Removes what a run that never took its tunnel down left: the bypass routes the data directory's
  // state.json lists (when it can be opened) and the DNS guard.
  std::function<void()> removeLeftovers;
  // The service body (`run`).
  std::function<net::Error(const HostOptions& opt, bool asService)> serve;
  std::string unitPath = kUnitPath;
  // Windows: the service's name with the service manager (tests install their own), and the box that
  // shows the outcome of "off" (empty: the text goes to the standard output or error, as on Linux).
  std::string serviceName = kServiceName;
  std::function<void(const std::string& text, bool ok)> message;
  Timings timings;
};

// The machine's own implementations, for the installed paths.
System RealSystem();

// The unit file for the program at exe.
net::Result<std::string> UnitText(const std::string& exe);

// The platform half of the command words. Each returns the exit code and has already written its
// texts.
int install(const System& sys, std::ostream& out, std::ostream& err);
int uninstall(const System& sys, std::ostream& out, std::ostream& err);
// "start", "stop" or "off".
int elevated(const System& sys, const std::string& word, std::ostream& out, std::ostream& err);

// Dispatches on argv[1]; returns the exit code. Texts go to out and err.
int Main(int argc, const char* const* argv, const System& sys, std::ostream& out, std::ostream& err);

}  // namespace tervik::service
