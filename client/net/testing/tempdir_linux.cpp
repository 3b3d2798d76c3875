/*
 * Creates the directory with mkdtemp and reports the process id.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "client/net/testing/tempdir_os.h"

namespace tervik::net::testing {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tervik-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  return tmpl;
}

pid_t ThisProcess() { return ::getpid(); }

}  // namespace tervik::net::testing
