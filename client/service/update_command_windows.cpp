#include "client/service/update_command.h"

#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/net/text.h"
#include "client/service/service_windows.h"

namespace tervik::service {

namespace {
constexpr const char* kTask = "tervik-update";
}

std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer) {
  // The task's command is one text: the installer's path quoted, then its silent-update words. Some
  // callers join the path with forward slashes; the task gets the system's own form.
  const std::string path = net::win::Narrow(win::widePath(installer));
  return {{"schtasks", "/Delete", "/TN", kTask, "/F"},
          // Once, as SYSTEM with the highest rights; its start time never matters, "/Run" starts it.
          {"schtasks", "/Create", "/F", "/TN", kTask, "/SC", "ONCE", "/ST", "00:00", "/RL", "HIGHEST", "/RU", "SYSTEM",
           "/TR", "\"" + path + "\" /S /update"},
          {"schtasks", "/Run", "/TN", kTask}};
}

net::Error ScheduleInstaller(const std::string& installer,
                             const std::function<ToolRun(const std::vector<std::string>& argv)>& run) {
  auto cmds = UpdateCommands(installer);
  // An earlier task of the same name goes first; there may be none.
  (void)run(cmds[0]);
  if (std::string why = ToolFailure(run(cmds[1])); !why.empty()) {
    return net::Error::New("обновление не запланировалось: " + why);
  }
  if (std::string why = ToolFailure(run(cmds[2])); !why.empty()) {
    return net::Error::New("обновление не запустилось: " + why);
  }
  return {};
}

std::vector<std::string> UpdateRunningQuery() {
  // schtasks tells a task's state only as localised text; the one-time task is replaced by the
  // next attempt's /Create /F anyway.
  return {};
}

}  // namespace tervik::service
