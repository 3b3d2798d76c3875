#include <iostream>

#include "client/ctl/ctl.h"
#include "client/ipc/pipe.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tervik::ctl::Run(args, tervik::ipc::Call, std::cout, std::cerr, TERVIK_CTL_VERSION, tervik::ipc::kSocketPath);
}
