// A stand-in service for the tests of what happens to the engine when its service dies: starts a
// Core with the launcher given on the command line and the configuration from standard input,
// prints the engine's pid, then waits to be killed.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "client/engine/core.h"

int main(int argc, char** argv) {
  using namespace tervik::engine;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed outright leaves no stand-in behind
  std::string config((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  StartOptions opt;
  for (int i = 1; i < argc; ++i) opt.launcher.push_back(argv[i]);
  auto core = Core::Start(tervik::net::Context(), config, {}, opt);
  if (!core) {
    std::cout << "error " << core.error().text() << std::endl;
    return 1;
  }
  std::cout << (*core)->Pid() << std::endl;
  for (;;) pause();
}
