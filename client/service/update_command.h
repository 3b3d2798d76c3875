// How a downloaded installer is handed to the system so that it runs outside the service it
// replaces; one implementation per platform (update_command_linux.cpp, update_command_windows.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/net/error.h"
#include "client/service/daemon.h"

namespace tervik::service {

// The argument vectors ScheduleInstaller runs, in order, when each of them succeeds: Linux, dpkg in a
// transient systemd unit; Windows, "schtasks" removing an earlier task, creating a one-time task
// that runs the installer as SYSTEM, and starting it.
std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer);

// A command that exits 0 only while an installation handed over earlier still runs; empty where
// the platform has none.
std::vector<std::string> UpdateRunningQuery();

// Runs UpdateCommands(installer) through run. A failure is "обновление не запланировалось: "
// followed by the tool's words (its output trimmed, else its exit code), redacted; on Windows the
// removal may fail (there may be no earlier task) and a task that does not start is
// "обновление не запустилось: ...".
net::Error ScheduleInstaller(const std::string& installer,
                             const std::function<ToolRun(const std::vector<std::string>& argv)>& run);

// Why a tool run failed, as the errors above carry it; empty when it succeeded.
std::string ToolFailure(const ToolRun& r);

}  // namespace tervik::service
