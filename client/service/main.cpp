/*
 * Runs Main with the real system and the standard streams; its result becomes the exit code.
 */
#include <iostream>

#include "client/service/commands.h"

int main(int argc, char** argv) {
  tervik::service::System sys = tervik::service::RealSystem();
  return tervik::service::Main(argc, argv, sys, std::cout, std::cerr);
}
