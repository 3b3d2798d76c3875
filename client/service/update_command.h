// How a downloaded installer is handed to the system so that it runs outside the service it
// replaces; one implementation per platform (update_command_linux.cpp, update_command_windows.cpp).
#pragma once

#include <string>
#include <vector>

namespace tervik::service {

// The commands to run in order (each must exit 0) to install the file at installer.
std::vector<std::vector<std::string>> UpdateCommands(const std::string& installer);

}  // namespace tervik::service
