/*
 * Ties a directory on disk to an object's lifetime, recording the creating process's id to decide
 * who deletes it.
 */
#include "client/net/testing/tempdir.h"

#include "client/net/testing/tempdir_os.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tervik::net::testing {

TempDir::TempDir() {
  path_ = MakeTempDir();
  owner_ = ThisProcess();
}

TempDir::~TempDir() {
  if (ThisProcess() != owner_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& data) const {
  std::string p = file(name);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
  // A failed open lands here too, since it leaves the stream in a failed state.
  if (!f) throw std::runtime_error("write " + p + " failed");
  return p;
}

std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tervik::net::testing
