/*
 * Finds the executable's folder through the /proc/self/exe link, or gives the current directory
 * when the link cannot be read.
 */
#include <filesystem>

#include "client/service/host.h"

namespace tervik::service {

std::string programDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.parent_path().string();
  return std::filesystem::current_path(ec).string();
}

}  // namespace tervik::service
