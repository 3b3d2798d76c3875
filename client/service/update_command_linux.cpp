/*
 * Hands a downloaded .deb to dpkg through systemd and turns a failed tool run into one redacted
 * text; an empty text from ToolFailure is what lets ScheduleInstaller go on to success.
 */
#include "client/service/update_command.h"

#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/net/text.h"

namespace tervik::service {

std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer) {
  // A transient unit: dpkg there survives the service's own restart.
  return {{"systemd-run", "--unit=tervik-update", "--collect", "dpkg", "-i", installer}};
}

std::vector<std::string> UpdateRunningQuery() {
  // Must name the unit that UpdateCommands starts, with ".service" added.
  return {"systemctl", "is-active", "--quiet", "tervik-update.service"};
}

std::string ToolFailure(const ToolRun& r) {
  std::string why;
  if (!r.error.ok()) {
    // A tool that could not be run is reported by its own error; its exit code and output are then
    // ignored.
    why = r.error.text();
  } else if (r.code != 0) {
    why = std::string(net::TrimSpace(r.output));
    if (why.empty()) why = fmt::format("код выхода {}", r.code);
  }
  return core::Redact(net::TrimSpace(why));
}

net::Error ScheduleInstaller(const std::string& installer,
                             const std::function<ToolRun(const std::vector<std::string>& argv)>& run) {
  for (const auto& argv : UpdateCommands(installer)) {
    // Success here means systemd-run started the unit, not that dpkg has finished.
    std::string why = ToolFailure(run(argv));
    if (!why.empty()) return net::Error::New("обновление не запланировалось: " + why);
  }
  return {};
}

}  // namespace tervik::service
