/*
 * Tells whether the path is a regular file; a missing path or failed query gives false.
 */
#include <filesystem>

#include "client/service/daemon_testutil.h"

namespace tervik::service::testing {

bool OwnerOnly(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace tervik::service::testing
