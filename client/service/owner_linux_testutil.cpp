/*
 * Tells whether a path's permission bits are exactly 0600; a failed stat gives false.
 */
#include <sys/stat.h>

#include "client/service/daemon_testutil.h"

namespace tervik::service::testing {

bool OwnerOnly(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
}

}  // namespace tervik::service::testing
