// A stand-in service program for the Windows tests: the real dispatcher and control handler with a
// body that only writes what happened to "<its folder>\<service name>.log"; installed under a name
// ending in "-stuck", its stop routine reports a stop that ran past its limit. Other faces:
//   echo-args ARGS...  prints each argument on a line, "на stderr" on the error stream, exits 7
//   console            waits for Ctrl+C, Ctrl+Break or the console closing as "debug" does; prints
//                      "ready" before and "stopping" after, exits 0
//   crash DIR          opens DIR\crash.log as the service does and throws an exception no one catches
//   fault DIR          the same with a write through a null pointer
//   dispatch           connects to the dispatcher without having been started by it, prints the
//                      error and exits 3
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/service/host.h"
#include "client/service/service_windows.h"

namespace {

using namespace tervik::service;

std::vector<std::string> arguments() {
  int n = 0;
  LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tervik::net::win::Narrow(w[i]));
  ::LocalFree(w);
  return out;
}

void put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  ::WriteFile(h, s.data(), DWORD(s.size()), &n, nullptr);
}

std::string ownFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring exe(buf, n);
  return tervik::net::win::Narrow(exe.substr(0, exe.find_last_of(L"\\/")));
}

std::mutex noteMu;

void note(const std::string& path, const std::string& line) {
  std::lock_guard lk(noteMu);
  std::ofstream f(std::filesystem::path(tervik::net::win::Widen(path)), std::ios::app | std::ios::binary);
  f << line << "\n";
}

}  // namespace

int main() {
  std::vector<std::string> args = arguments();
  if (args.size() >= 2 && args[1] == "echo-args") {
    std::string out;
    for (size_t i = 2; i < args.size(); ++i) out += args[i] + "\n";
    put(::GetStdHandle(STD_OUTPUT_HANDLE), out);
    put(::GetStdHandle(STD_ERROR_HANDLE), "на stderr\n");
    return 7;
  }
  if (args.size() >= 2 && args[1] == "console") {
    win::ConsoleStop console(std::chrono::seconds(5));
    put(::GetStdHandle(STD_OUTPUT_HANDLE), "ready\n");
    console.wait();
    put(::GetStdHandle(STD_OUTPUT_HANDLE), "stopping\n");
    console.stopped();
    return 0;
  }
  if (args.size() >= 3 && (args[1] == "crash" || args[1] == "fault")) {
    openCrashLog(args[2]);
    if (args[1] == "crash") throw std::runtime_error("сбой для проверки");
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  if (args.size() >= 2 && args[1] == "dispatch") {
    win::ServiceHooks hooks;
    auto r = win::serveService("tervik-test", hooks);
    put(::GetStdHandle(STD_OUTPUT_HANDLE), r.ok() ? "connected\n" : r.error().text() + "\n");
    return 3;
  }
  if (!win::startedByServiceManager()) return 2;

  std::string log;
  bool stuck = false;
  win::ServiceHooks hooks;
  hooks.running = [&](const std::string& name) {
    {
      std::lock_guard lk(noteMu);
      log = ownFolder() + "\\" + name + ".log";
      stuck = name.size() > 6 && name.compare(name.size() - 6, 6, "-stuck") == 0;
    }
    note(log, "running " + name + (win::startedByServiceManager() ? " by-manager" : " by-hand"));
  };
  hooks.event = [&](const char* word) { note(log, word); };
  hooks.stop = [&] {
    note(log, "stop");
    return stuck ? kExitStopTimedOut : 0;
  };
  auto r = win::serveService("tervik-test", hooks);
  if (!r.ok()) return 1;
  return *r;
}
