// Pieces of the Windows backends of the service that their tests reach too: paths, system error
// texts, and the service manager's side of the service body.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/win.h"

namespace tervik::service::win {

// A file path for the wide calls: UTF-16, with the forward slashes some callers join with turned
// into backslashes.
std::wstring widePath(std::string_view path);

// "<Russian text> (код N)" for a Win32 error code: Russian for the codes the service meets,
// otherwise the system's own message.
std::string errorText(DWORD code);
// "what: errorText(code)" as an Error.
net::Error sysError(std::string_view what, DWORD code);

// The daemon event of a power broadcast (SERVICE_CONTROL_POWEREVENT's event type): "suspend",
// "resume", or nullptr for the types the service ignores.
const char* powerEventWord(DWORD eventType);

// What the service manager's control handler drives.
struct ServiceHooks {
  // After SERVICE_RUNNING was reported, with the name the service manager started this process as.
  std::function<void(const std::string& name)> running;
  // The stop routine: returns once the service is down; its result is the exit code reported with
  // SERVICE_STOPPED (0: a clean stop).
  std::function<int()> stop;
  // "suspend" or "resume"; called on the dispatcher's thread, so it must not block.
  std::function<void(const char* word)> event;
  // How long the stop routine may take; the wait hint of STOP_PENDING is a little more.
  net::Duration stopLimit = std::chrono::seconds(20);
};

// Connects this process to the service manager as the service `name` (the manager ignores the name
// of a service in its own process, so any name works) and returns once the service has stopped: the
// stop routine's exit code, or the error of a dispatcher that could not connect (a process not
// started by the service manager).
net::Result<int> serveService(const std::string& name, const ServiceHooks& hooks);

// True when the service manager started this process: its parent is services.exe of the system
// folder, and the parent began before it. Any failure to tell is false.
bool startedByServiceManager();

// The "debug" face's stop: wait returns once Ctrl+C or Ctrl+Break was pressed or the console is
// closing. Windows ends a process whose console closes as soon as the handler returns, so the handler
// then holds the process until stopped() was called or holdLimit passed. One per process.
class ConsoleStop {
 public:
  explicit ConsoleStop(net::Duration holdLimit);
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;
  void wait();
  void stopped();
};

// True when this process's token is elevated (a member of Administrators with its full rights).
bool elevated();

// "%d.%d.%d" of the true version numbers; only the low 16 bits of the build number count, the high
// ones carry flags.
std::string ntVersion(uint32_t major, uint32_t minor, uint32_t build);

}  // namespace tervik::service::win
