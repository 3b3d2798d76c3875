// tervik: the desktop window and tray icon.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "client/net/win.h"
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "app/args.h"
#include "app/bridge.h"
#include "app/build_info.h"
#include "app/servicectl.h"
#include "app/shell.h"
#include "client/core/update.h"

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime's argv is in the ANSI code page; the wide command line keeps every path whole.
  std::vector<std::string> out;
  int n = 0;
  if (LPWSTR* w = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
    for (int i = 1; i < n; ++i) out.push_back(tervik::net::win::Narrow(w[i]));
    ::LocalFree(w);
    return out;
  }
#endif
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tervik::app;
  Args args = ParseArgs(arguments(argc, argv));
  // A restarted window waits for the one that started it, so it can take the instance over.
  if (args.relaunched && args.afterPid > 0) waitExit(args.afterPid, std::chrono::seconds(10));

  AppOptions opt;
  opt.version = BuiltVersion();
  opt.socketPath = args.socket;
  opt.makerURL = std::string("https://") + TERVIK_APP_MAKER_HOST;
  opt.updates = tervik::core::DecodeUpdateKey(TERVIK_APP_UPDATE_KEY).ok();
  opt.relaunched = args.relaunched;
  opt.hidden = args.tray;
  if (!args.socket.empty()) opt.keepArgs = {"--socket", args.socket};
#ifdef _WIN32
  // A window run against another pipe is a test's: it leaves the logon entry alone.
  if (args.socket.empty()) ensureAutostart(ownExecutable());
#endif
  // Both live as long as the process: bound calls may still run on their threads at exit.
  auto* app = new App(std::move(opt));
  auto* bridge = new Bridge(*app);
  int rc = RunShell(*app, *bridge, args);
  std::fflush(nullptr);
  // Skip static destructors: worker threads of unfinished calls may still be using them.
  _exit(rc);
}
