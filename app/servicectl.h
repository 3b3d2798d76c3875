// The desktop program's view of the system: the service's state as the service manager sees it,
// starting and stopping the service with administrator rights, the system's version, and the
// process helpers of the program's start. Linux forms in servicectl_linux.cpp, Windows forms in
// servicectl_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tervik::app {

#ifdef _WIN32
// The service's name in the service manager.
inline constexpr const char* kServiceName = "tervik";

// The state text for a status the service manager gave: "остановлена (код N)", "запускается",
// "останавливается", "запущена", or "состояние N".
std::string ScmStateText(uint32_t state, uint32_t exitCode);

// Asks the service manager; the failure texts begin "диспетчер служб недоступен: ",
// "не открывается: " or "состояние не читается: "; "не установлена" without the service.
std::string serviceState();

// Launches tervik-service.exe beside this program with the command word ("start" or "off") through
// the shell's "runas" verb, hidden, and returns once the launch is done: "" or the launch's error.
std::string runService(const std::string& word);
// The same with the program given (tests).
std::string runServiceWith(const std::string& program, const std::string& word);

// The system's own version numbers "major.minor.build".
std::string winVersion();

// The per-user autostart entry (HKCU\...\Run, value "tervik") that starts the program in the tray
// at logon: written when missing or pointing elsewhere, unless a machine-wide one exists.
void ensureAutostart(const std::string& exe);
#else
// The systemd unit of the service.
inline constexpr const char* kServiceUnit = "tervik.service";

// The unit's properties that decide the state text.
struct UnitState {
  std::string load;      // LoadState: "loaded", "not-found", ...
  std::string active;    // ActiveState: "active", "inactive", "failed", "activating", ...
  std::string sub;       // SubState: "running", "dead", ...
  int32_t exitCode = 0;  // Service.ExecMainStatus
};

// The service's state in words: "не установлена", "остановлена (код N)", "запускается",
// "останавливается", "запущена", or "состояние X" for a state the window does not know.
std::string StateText(const UnitState& u);

// Asks systemd over the system bus; the failure texts begin "диспетчер служб недоступен: ",
// "не открывается: " or "состояние не читается: ".
std::string serviceState();

// Runs the service program beside this program's executable with the command word ("start" or
// "off") as root: through pkexec, or directly when already root. Waits for it to end (pkexec asks
// the user first); "" on success, else the reason in words.
std::string runService(const std::string& word);
// The same with the program given (tests).
std::string runServiceWith(const std::string& program, const std::string& word, bool asRoot,
                           std::chrono::milliseconds limit);

// The kernel's release numbers "major.minor.patch".
std::string winVersion();
// Reads "%d.%d.%d" off a uname release text such as "6.1.0-27-amd64"; missing numbers are 0.
std::string ReleaseNumbers(const std::string& release);

#endif

// The full path of this program's executable, "" when unknown.
std::string ownExecutable();
// Starts program with args (argv[1..]) detached from this process; false when it could not start.
bool spawnDetached(const std::string& program, const std::vector<std::string>& args);
// Waits for process pid to end, at most limit; returns at once when it has already ended.
void waitExit(int pid, std::chrono::milliseconds limit);

}  // namespace tervik::app
