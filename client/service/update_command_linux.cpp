/*
 * Hands the package to systemd as one transient unit running dpkg; its fixed name lets the query
 * find an installation still running.
 */
#include "client/service/update_command.h"

namespace tervik::service {

// "--collect" unloads the unit even after dpkg fails, freeing the fixed name for another attempt.
std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer) {
  // A transient unit: dpkg there survives the service's own restart.
  return {{"systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i", installer}};
}

std::vector<std::string> UpdateRunningQuery() { return {"systemctl", "is-active", "--quiet", "tervik-update.service"}; }

net::Error ScheduleInstaller(const std::string& installer,
                             const std::function<ToolRun(const std::vector<std::string>& argv)>& run) {
  for (const auto& argv : UpdateCommands(installer)) {
    std::string why = ToolFailure(run(argv));
    if (!why.empty()) return net::Error::New("обновление не запланировалось: " + why);
  }
  // Success means systemd-run started the unit, without waiting for dpkg's result.
  return {};
}

}  // namespace tervik::service
