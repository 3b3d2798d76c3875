// The service body on Windows. As a service it connects to the service manager's dispatcher, reports
// RUNNING once everything is up, and takes stop, shutdown and power events from the control handler;
// "debug" runs the same body in a console and stops on Ctrl+C or when the console closes.
#include <windows.h>

#include <io.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "client/engine/core.h"
#include "client/ipc/pipe.h"
#include "client/net/log.h"
#include "client/net/sync.h"
#include "client/net/text.h"
#include "client/service/commands.h"
#include "client/service/daemon.h"
#include "client/service/host.h"
#include "client/service/service_windows.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

// The crash log's handle (owned by the C runtime's descriptor, kept open for the process's life).
std::atomic<HANDLE> crashFile{nullptr};

void writeAll(HANDLE h, const char* s, size_t n) {
  while (n > 0) {
    DWORD w = 0;
    if (!::WriteFile(h, s, DWORD(std::min<size_t>(n, 1 << 16)), &w, nullptr) || w == 0) return;
    s += w;
    n -= w;
  }
}

// The frames of the calling thread as "module+0xoffset", one a line.
void writeBacktrace(HANDLE h) {
  void* frames[62];
  USHORT n = ::RtlCaptureStackBackTrace(1, 62, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    char line[400];
    HMODULE mod = nullptr;
    char name[MAX_PATH] = "?";
    uintptr_t base = 0;
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCSTR>(frames[i]), &mod)) {
      base = reinterpret_cast<uintptr_t>(mod);
      DWORD len = ::GetModuleFileNameA(mod, name, sizeof name);
      if (len == 0 || len >= sizeof name) std::snprintf(name, sizeof name, "?");
    }
    int k = std::snprintf(line, sizeof line, "%s+0x%llx\n", name,
                          (unsigned long long)(reinterpret_cast<uintptr_t>(frames[i]) - base));
    if (k > 0) writeAll(h, line, std::min(size_t(k), sizeof line - 1));
  }
}

void onTerminate() {
  HANDLE h = crashFile.load();
  if (h) {
    std::string line = terminateLine();
    writeAll(h, line.data(), line.size());
    writeBacktrace(h);
  }
  std::abort();
}

// A fault no one handled (access violation, illegal instruction, ...): its code and address, then
// the stack, and the process ends with the fault's code. No debugger or error report is waited for:
// a service that hangs in one is never restarted.
LONG WINAPI onUnhandled(EXCEPTION_POINTERS* info) {
  HANDLE h = crashFile.load();
  if (h && info && info->ExceptionRecord) {
    std::string line =
        net::LogPrefix() + fmt::format("аварийное завершение: исключение 0x{:08X} по адресу {}\n",
                                       uint32_t(info->ExceptionRecord->ExceptionCode),
                                       static_cast<const void*>(info->ExceptionRecord->ExceptionAddress));
    writeAll(h, line.data(), line.size());
    writeBacktrace(h);
  }
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void openCrashLog(const std::string& logsDir) {
  auto f = net::OpenLogFile(logsDir + "/crash.log");
  if (!f) return;
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(f->get()));
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return;
  // The descriptor stays open for the rest of the process: the handlers write through its handle.
  (void)f->release();
  crashFile.store(h);
  std::set_terminate(onTerminate);
  ::SetUnhandledExceptionFilter(onUnhandled);
}

net::Error run(const HostOptions& opt, bool asService) {
  auto started = ServiceBody::Start(opt);
  if (!started.ok()) return started.error();
  ServiceBody& body = **started;
  auto stop = [&body] { return body.Stop(); };
  net::Logger& log = net::Log();

  bool inTime = true;
  net::Error err;
  if (asService) {
    win::ServiceHooks hooks;
    hooks.stopLimit = opt.timings.stop;
    hooks.event = [&body](const char* word) { body.daemon().event(std::string_view(word)); };
    hooks.stop = [&] {
      inTime = stop();
      return inTime ? 0 : kExitStopTimedOut;
    };
    auto served = win::serveService(kServiceName, hooks);
    if (!served.ok()) {
      // Never connected, so the stop routine has not run.
      log.Printf("служба: {}", served.error().text());
      err = served.error();
      inTime = stop();
    }
  } else {
    win::ConsoleStop console(opt.timings.stop + std::chrono::seconds(1));
    std::cout << "работаю, Ctrl+C для выхода" << std::endl;
    console.wait();
    inTime = stop();
    console.stopped();
  }

  if (!inTime) {
    // Threads still hold the daemon, so nothing can be joined or destroyed; the process ends here,
    // with a failure code so the service manager records the stuck stop.
    std::cout.flush();
    std::_Exit(kExitStopTimedOut);
  }
  return err;
}

void releaseFreedMemory() {}

const char* const kRequestsWord = "запросы по каналу";

}  // namespace tervik::service
