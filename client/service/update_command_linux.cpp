#include "client/service/update_command.h"

namespace tervik::service {

std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer) {
  // A transient unit: dpkg there survives the service's own restart.
  return {{"systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i", installer}};
}

}  // namespace tervik::service
