#include "app/servicectl.h"

#include <windows.h>

#include <regex>

#include <gtest/gtest.h>

#include "client/net/win.h"

namespace tervik::app {
namespace {

namespace win = net::win;

TEST(ScmStateText, NamesEveryState) {
  struct Case {
    uint32_t state, code;
    const char* want;
  } cases[] = {
      {SERVICE_STOPPED, 0, "остановлена (код 0)"},
      {SERVICE_STOPPED, 1067, "остановлена (код 1067)"},
      {SERVICE_START_PENDING, 0, "запускается"},
      {SERVICE_STOP_PENDING, 0, "останавливается"},
      {SERVICE_RUNNING, 0, "запущена"},
      {SERVICE_PAUSED, 0, "состояние 7"},
      {SERVICE_CONTINUE_PENDING, 0, "состояние 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScmStateText(c.state, c.code), c.want) << c.state;
}

TEST(ServiceState, MissingServiceIsNotInstalled) {
  // The test prefix has no service "tervik" (the service-manager tests install theirs under other
  // names).
  EXPECT_EQ(serviceState(), "не установлена");
}

TEST(RunService, MissingProgramGivesTheLaunchError) {
  std::string exe = ownExecutable();
  ASSERT_FALSE(exe.empty());
  std::string dir = exe.substr(0, exe.find_last_of("\\/") + 1);
  std::string err = runServiceWith(dir + "no-such-tervik-service.exe", "start");
  EXPECT_NE(err.find("нет программы службы"), std::string::npos) << err;
}

TEST(WinVersion, IsThreeNumbers) {
  EXPECT_TRUE(std::regex_match(winVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << winVersion();
}

TEST(WaitExit, EndedProcessReturnsAtOnce) {
  // A process that has ended (its id no longer opens) is not waited for; a limit this long would
  // stop the test at its own timeout if it were.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"cmd.exe /c exit 0";
  ASSERT_TRUE(
      ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD pid = pi.dwProcessId;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  waitExit(static_cast<int>(pid), std::chrono::hours(1));
  waitExit(0, std::chrono::hours(1));
  waitExit(-5, std::chrono::hours(1));
}

TEST(SpawnDetached, StartsAProgramOrSaysItCouldNot) {
  wchar_t sys[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  std::string cmd = win::Narrow(std::wstring(sys, n)) + "\\cmd.exe";
  EXPECT_TRUE(spawnDetached(cmd, {"/c", "exit", "0"}));
  EXPECT_FALSE(spawnDetached(cmd + ".missing", {}));
}

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring readRun(HKEY root) {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, kRun, L"tervik", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return L"";
  return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

void deleteRun(HKEY root) { ::RegDeleteKeyValueW(root, kRun, L"tervik"); }

struct RunCleanup {
  ~RunCleanup() {
    deleteRun(HKEY_CURRENT_USER);
    deleteRun(HKEY_LOCAL_MACHINE);
  }
};

TEST(Autostart, WritesTheTrayEntryOnceAndFixesAStaleOne) {
  RunCleanup cleanup;
  deleteRun(HKEY_CURRENT_USER);
  deleteRun(HKEY_LOCAL_MACHINE);
  ensureAutostart("C:\\Program Files\\tervik\\tervik.exe");
  EXPECT_EQ(readRun(HKEY_CURRENT_USER), L"\"C:\\Program Files\\tervik\\tervik.exe\" --tray");
  // An entry from an older place is replaced by the program's own.
  ensureAutostart("D:\\tervik\\tervik.exe");
  EXPECT_EQ(readRun(HKEY_CURRENT_USER), L"\"D:\\tervik\\tervik.exe\" --tray");
  ensureAutostart("");
  EXPECT_EQ(readRun(HKEY_CURRENT_USER), L"\"D:\\tervik\\tervik.exe\" --tray");
}

TEST(Autostart, LeavesAMachineWideEntryAlone) {
  RunCleanup cleanup;
  deleteRun(HKEY_CURRENT_USER);
  std::wstring machine = L"\"C:\\Program Files\\tervik\\tervik.exe\" --tray";
  ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kRun, L"tervik", REG_SZ, machine.c_str(),
                              static_cast<DWORD>((machine.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ensureAutostart("C:\\Program Files\\tervik\\tervik.exe");
  // Two entries would start the program twice at logon, and the second start shows the window.
  EXPECT_EQ(readRun(HKEY_CURRENT_USER), L"");
}

}  // namespace
}  // namespace tervik::app
