// The Windows service host's own pieces: the power events it passes on and where it finds itself.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "client/service/commands.h"
#include "client/service/host.h"
#include "client/service/service_windows.h"

namespace tervik::service {
namespace {

TEST(HostWindows, PowerEventsBecomeDaemonWords) {
  struct Case {
    DWORD type;
    const char* word;
  } cases[] = {
      {PBT_APMSUSPEND, "suspend"},         {PBT_APMRESUMESUSPEND, "resume"},  {PBT_APMRESUMEAUTOMATIC, "resume"},
      {PBT_APMPOWERSTATUSCHANGE, nullptr}, {PBT_POWERSETTINGCHANGE, nullptr}, {0, nullptr},
  };
  for (const auto& c : cases) {
    const char* got = win::powerEventWord(c.type);
    if (c.word == nullptr) {
      EXPECT_EQ(got, nullptr) << c.type;
    } else {
      ASSERT_NE(got, nullptr) << c.type;
      EXPECT_STREQ(got, c.word);
    }
  }
}

TEST(HostWindows, ProgramDirIsTheFolderOfThisProgram) {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::filesystem::path exe(std::wstring(buf, n));
  EXPECT_EQ(programDir(), net::win::Narrow(exe.parent_path().wstring()));
}

std::string testService() { return programDir() + "\\tervik-testservice.exe"; }

// The stand-in program's "console" face in a process group of its own, sharing this console; its
// standard output on a pipe.
class ConsoleChild {
 public:
  ConsoleChild() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd = nullptr, wr = nullptr;
    if (!::CreatePipe(&rd, &wr, &sa, 0)) return;
    out_.reset(rd);
    net::win::Handle write(wr);
    ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = nullptr;
    std::wstring exe = net::win::Widen(testService());
    std::wstring line = L"\"" + exe + L"\" console";
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                         &si, &pi)) {
      proc_.reset(pi.hProcess);
      ::CloseHandle(pi.hThread);
      pid_ = pi.dwProcessId;
    }
  }
  ~ConsoleChild() {
    if (proc_.valid() && ::WaitForSingleObject(proc_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(proc_.get(), 9);
      ::WaitForSingleObject(proc_.get(), 5000);
    }
  }
  bool started() const { return proc_.valid(); }
  DWORD pid() const { return pid_; }
  // Reads until text shows up or the output ends.
  std::string readUntil(const std::string& text) {
    char buf[256];
    DWORD n = 0;
    while (seen_.find(text) == std::string::npos && ::ReadFile(out_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
      seen_.append(buf, n);
    }
    return seen_;
  }
  // The exit code, or -1 when it did not end within the limit.
  int wait(DWORD ms) {
    if (::WaitForSingleObject(proc_.get(), ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(proc_.get(), &code);
    return int(code);
  }

 private:
  net::win::Handle proc_, out_;
  DWORD pid_ = 0;
  std::string seen_;
};

TEST(HostWindows, CrashesLeaveTheirReasonAndStackInCrashLog) {
  std::random_device rd;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / (L"tervik-crash-" + std::to_wstring(rd()));
  std::filesystem::create_directories(dir);
  const std::string logs = net::win::Narrow(dir.wstring());
  struct Case {
    const char* face;
    const char* reason;
  } cases[] = {
      {"crash", "аварийное завершение: сбой для проверки\n"},
      {"fault", "аварийное завершение: исключение 0xC0000005 по адресу "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "crash.log");
    Ran r = RealSystem().run({testService(), c.face, logs}, true);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_NE(r.code, 0) << c.face;
    std::ifstream in(dir / "crash.log", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(log, ::testing::HasSubstr(c.reason)) << c.face;
    // The stack names the program's own frames.
    EXPECT_THAT(log, ::testing::HasSubstr("tervik-testservice.exe+0x")) << log;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(HostWindows, DebugFaceStopsOnCtrlBreak) {
  // The event reaches processes of this console only; a test run without one makes its own (it
  // fails when there is one already).
  (void)::AllocConsole();
  ConsoleChild child;
  ASSERT_TRUE(child.started()) << testService();
  ASSERT_THAT(child.readUntil("ready\n"), ::testing::HasSubstr("ready\n"));
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.pid())) {
    // Wine 8 refuses console control events from a console it made without a terminal.
    GTEST_SKIP() << "Ctrl+Break cannot be sent here: " << win::errorText(::GetLastError());
  }
  EXPECT_THAT(child.readUntil("stopping\n"), ::testing::HasSubstr("stopping\n"));
  EXPECT_EQ(child.wait(10000), 0);
}

}  // namespace
}  // namespace tervik::service
