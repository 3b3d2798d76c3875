// tervik: the desktop window and tray icon.
#include <unistd.h>

#include <cstdio>

#include "app/app.h"
#include "app/args.h"
#include "app/bridge.h"
#include "app/build_info.h"
#include "app/servicectl.h"
#include "app/shell.h"
#include "client/core/update.h"

int main(int argc, char** argv) {
  using namespace tervik::app;
  std::vector<std::string> raw(argv + 1, argv + argc);
  Args args = ParseArgs(raw);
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
  // Both live as long as the process: bound calls may still run on their threads at exit.
  auto* app = new App(std::move(opt));
  auto* bridge = new Bridge(*app);
  int rc = RunShell(*app, *bridge, args);
  std::fflush(nullptr);
  // Skip static destructors: worker threads of unfinished calls may still be using them.
  _exit(rc);
}
