// A temporary directory for a test, removed with everything in it when the object goes. Only the
// process that made it removes it: a forked child that exits normally leaves it to its parent.
#pragma once

#include <string>
#include <sys/types.h>

namespace tervik::net::testing {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp), mode 0700.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes data to path()/name and returns that path.
  std::string write(const std::string& name, const std::string& data) const;
  // The contents of path()/name, "" when missing.
  std::string read(const std::string& name) const;

 private:
  std::string path_;
  pid_t owner_;
};

}  // namespace tervik::net::testing
