#include "client/service/update_command.h"

namespace tervik::service {

std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer) {
  // A one-time task as SYSTEM, started at once: the installer outlives the service it stops.
  const std::string task = "tervik-update";
  return {{"schtasks", "/Create", "/F", "/TN", task, "/SC", "ONCE", "/ST", "00:00", "/RU", "SYSTEM",
           "/RL", "HIGHEST", "/TR", "\"" + installer + "\" /S"},
          {"schtasks", "/Run", "/TN", task}};
}

}  // namespace tervik::service
