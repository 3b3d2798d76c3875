// Writes the unit file that "tervik-service install" writes for a program at the given path, so the
// package ships exactly the unit the program itself would install.
#include <fstream>
#include <iostream>

#include "client/service/commands.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " PROGRAM OUTPUT\n";
    return 2;
  }
  auto text = tervik::service::UnitText(argv[1]);
  if (!text.ok()) {
    std::cerr << text.error().text() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << *text;
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": не записался\n";
    return 1;
  }
  return 0;
}
