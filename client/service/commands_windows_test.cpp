// The command words on Windows against the real service manager (wine's under CI), with a stand-in
// service program and a test name of its own; argument quoting and program runs.
#include <windows.h>

#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/net/testing/poll.h"
#include "client/service/commands.h"
#include "client/service/host.h"
#include "client/service/service_windows.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using net::testing::Eventually;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Wine's ntdll exports wine_get_version and the one of Windows does not, so the looked-up address
// itself is the answer. ntdll is mapped into every Windows process, which is why GetModuleHandleW
// is enough and nothing has to be loaded or released.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

std::string testService() { return programDir() + "\\tervik-testservice.exe"; }

// Binary mode keeps line ends as written, so searches for "stop\n" match the bytes in the file. A
// file that cannot be opened reads as an empty string, which lets callers poll a log before it
// exists.
std::string readText(const std::string& path) {
  std::ifstream in(fs::path(net::win::Widen(path)), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state of the named service, or 0 when it cannot be opened (not installed).
DWORD stateOf(const std::string& name) {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return 0;
  SC_HANDLE s = ::OpenServiceW(m, net::win::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  // Stays 0 when the open or the query fails. No real state has that value (SERVICE_STOPPED is 1),
  // so 0 cannot be mistaken for a stopped service.
  DWORD state = 0;
  SERVICE_STATUS st{};
  if (s && ::QueryServiceStatus(s, &st)) state = st.dwCurrentState;
  if (s) ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  return state;
}

// A service name of this test alone, its System pointed at the stand-in program, and the clean-up
// of whatever the test left installed.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() {
    // Shared by the fixtures of one process, while the process ID separates test programs running
    // side by side: the first two tests of process 4120 get tervik-test-4120-0 and
    // tervik-test-4120-1.
    static std::atomic<int> n{0};
    name_ = "tervik-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n++);
    sys_ = RealSystem();
    sys_.serviceName = name_;
    sys_.exePath = []() -> net::Result<std::string> { return testService(); };
    // Answers only the command words' own question. The service manager still checks the rights of
    // the test process, so installing needs an elevated run.
    sys_.isRoot = [] { return true; };
    // This and the next two overrides record calls instead of acting on the machine. They capture
    // the fixture, so sys_ must not be copied anywhere that outlives it.
    sys_.disconnect = [this](const net::Context&) { ++disconnects_; };
    sys_.removeLeftovers = [this] { ++routeCleanups_; };
    sys_.message = [this](const std::string& text, bool ok) { messages_.push_back({text, ok}); };
    // The error_code overload does not throw when there is no log to remove, the usual case here.
    std::error_code ec;
    fs::remove(fs::path(net::win::Widen(logPath())), ec);
  }
  // Also runs after a failed ASSERT has left the test body early, so a half-finished test leaves
  // no service behind. It opens whatever name_ holds at that moment, which covers a test that
  // renamed its service.
  ~ServiceFixture() override {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (m) {
      SC_HANDLE s = ::OpenServiceW(m, net::win::Widen(name_).c_str(), SERVICE_ALL_ACCESS);
      if (s) {
        SERVICE_STATUS st{};
        ::ControlService(s, SERVICE_CONTROL_STOP, &st);
        // DeleteService only marks the entry; it goes once the service has stopped and the last
        // handle is closed, hence the wait first. For a service already stopped the first query
        // ends it. The outcome is ignored, so deletion is tried even after 30 seconds without a
        // stop.
        Eventually([&] { return ::QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED; }, 30s);
        ::DeleteService(s);
        ::CloseServiceHandle(s);
      }
      ::CloseServiceHandle(m);
    }
    std::error_code ec;
    fs::remove(fs::path(net::win::Widen(logPath())), ec);
  }

  // Built from name_ on each call, so it follows a rename within a test.
  std::string logPath() const { return programDir() + "\\" + name_ + ".log"; }
  std::string serviceLog() const { return readText(logPath()); }
  // Polls for up to 30 seconds, for changes that may still be under way when a command word
  // returns.
  bool reaches(DWORD state) {
    return Eventually([&] { return stateOf(name_) == state; }, 30s);
  }
  // The temporary vector lives until the end of the full expression, so the argument pointers stay
  // valid throughout the call. There is no null after the last argument; argc alone bounds the
  // array.
  int word(const std::string& w) { return Main(2, std::vector<const char*>{"tervik-service", w.c_str()}.data()); }
  // Empties both streams first, so what a test reads in err_ belongs to the latest word only. The
  // counters and messages_ are not reset and add up over the whole test. The service:: prefix is
  // needed because this member hides the function of the same name.
  int Main(int argc, const char* const* argv) {
    out_.str("");
    err_.str("");
    return service::Main(argc, argv, sys_, out_, err_);
  }

  std::string name_;
  System sys_;
  std::ostringstream out_, err_;
  int disconnects_ = 0;
  int routeCleanups_ = 0;
  std::vector<std::pair<std::string, bool>> messages_;
};

TEST_F(ServiceFixture, InstallStartStopUninstallThroughTheServiceManager) {
  ASSERT_TRUE(fs::exists(fs::path(net::win::Widen(testService())))) << testService();
  ASSERT_EQ(word("install"), 0) << err_.str();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  // Started by the manager, under the name it was installed as.
  EXPECT_TRUE(Eventually([&] { return serviceLog().find("running " + name_ + " by-manager") != std::string::npos; }))
      << serviceLog();

  // The registration: own process, automatic start, the quoted path with no arguments.
  {
    SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // SERVICE_INTERROGATE is a right of its own; without it the ControlService call below would be
    // refused.
    SC_HANDLE s = ::OpenServiceW(m, net::win::Widen(name_).c_str(), SERVICE_QUERY_CONFIG | SERVICE_INTERROGATE);
    ASSERT_TRUE(s);
    // Holds the structure and the strings it points to, so c's text pointers are good only while
    // buf lives.
    std::vector<BYTE> buf(8192);
    DWORD need = 0;
    ASSERT_TRUE(
        ::QueryServiceConfigW(s, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), DWORD(buf.size()), &need));
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    // Masked, because the type field may carry further flags beside the own-process one.
    EXPECT_EQ(c->dwServiceType & SERVICE_WIN32_OWN_PROCESS, DWORD(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwStartType, DWORD(SERVICE_AUTO_START));
    EXPECT_EQ(c->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
    // The quotes keep a path with spaces from being split at the first space when the manager
    // starts the program.
    EXPECT_EQ(net::win::Narrow(c->lpBinaryPathName), "\"" + testService() + "\"");
    EXPECT_EQ(net::win::Narrow(c->lpDisplayName), name_);
    // Interrogation answers with the running state the handler reported.
    SERVICE_STATUS st{};
    EXPECT_TRUE(::ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    // 0x45 is 0x40 + 0x04 + 0x01: all three bits must be set, and accepting further controls does
    // not fail the test.
    EXPECT_EQ(st.dwControlsAccepted & 0x45, 0x45u);
    ::CloseServiceHandle(s);
    ::CloseServiceHandle(m);
  }

  // "start" of a running service succeeds quietly.
  EXPECT_EQ(word("start"), 0) << err_.str();
  EXPECT_EQ(err_.str(), "");

  // "stop" waits for the stop routine and the stopped state.
  EXPECT_EQ(word("stop"), 0) << err_.str();
  // Read once, with no polling: had the word returned early, a pending state would show here.
  EXPECT_EQ(stateOf(name_), DWORD(SERVICE_STOPPED));
  EXPECT_THAT(serviceLog(), HasSubstr("stop\n"));

  // Proves that a stopped service can be started again, and gives "off" below a running one to
  // stop.
  EXPECT_EQ(word("start"), 0) << err_.str();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));

  // "off": the disconnect request, the stop, and the box with the outcome.
  EXPECT_EQ(word("off"), 0) << err_.str();
  // The count covers the whole test, so 1 also shows that install, start and the plain stop asked
  // for no disconnect.
  EXPECT_EQ(disconnects_, 1);
  EXPECT_EQ(stateOf(name_), DWORD(SERVICE_STOPPED));
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, kOffDone);
  EXPECT_TRUE(messages_[0].second);
  EXPECT_EQ(routeCleanups_, 1) << "off cleans what a crash left";

  EXPECT_EQ(word("uninstall"), 0) << err_.str();
  // A handle still open would keep the deleted entry alive, so the block above had to close its
  // own before this point.
  EXPECT_EQ(stateOf(name_), 0u);
  EXPECT_EQ(routeCleanups_, 2);
}

TEST_F(ServiceFixture, InstallOverARunningServiceReplacesIt) {
  ASSERT_EQ(word("install"), 0) << err_.str();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  ASSERT_EQ(word("install"), 0) << err_.str();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  // The old one was stopped first, then the new one started.
  EXPECT_TRUE(Eventually([&] {
    // One copy serves both searches. The second starts at the stop line, so the "running" written
    // by the first installation cannot satisfy it; without a stop line the npos test ends the
    // check as false.
    std::string log = serviceLog();
    size_t stop = log.find("stop\n");
    return stop != std::string::npos && log.find("running", stop) != std::string::npos;
  })) << serviceLog();
  EXPECT_EQ(word("uninstall"), 0) << err_.str();
  EXPECT_EQ(stateOf(name_), 0u);
}

TEST_F(ServiceFixture, AStopPastItsLimitIsRecordedAsAFailure) {
  // Both names must change together: the command words act on sys_.serviceName, while stateOf, the
  // log path and the clean-up go by name_.
  name_ += "-stuck";
  sys_.serviceName = name_;
  ASSERT_EQ(word("install"), 0) << err_.str();
  ASSERT_TRUE(reaches(SERVICE_RUNNING));
  // The word still succeeds, since the service did end up stopped; the overrun shows only in the
  // exit codes read below.
  EXPECT_EQ(word("stop"), 0) << err_.str();
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = ::OpenServiceW(m, net::win::Widen(name_).c_str(), SERVICE_QUERY_STATUS);
  ASSERT_TRUE(s);
  SERVICE_STATUS st{};
  EXPECT_TRUE(::QueryServiceStatus(s, &st));
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
  // This value tells the manager that the real code is in dwServiceSpecificExitCode; with any
  // other, that field carries no meaning.
  EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(st.dwServiceSpecificExitCode, DWORD(kExitStopTimedOut));
  EXPECT_EQ(word("uninstall"), 0) << err_.str();
}

TEST_F(ServiceFixture, RecoveryActionsAreThreeRestartsADay) {
  ASSERT_EQ(word("install"), 0) << err_.str();
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = ::OpenServiceW(m, net::win::Widen(name_).c_str(), SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(s);
  std::vector<BYTE> buf(8192);
  DWORD need = 0;
  BOOL ok = ::QueryServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), DWORD(buf.size()), &need);
  // Taken before the handles are closed, as those calls may overwrite the thread's last error.
  DWORD why = ok ? 0 : ::GetLastError();
  ::CloseServiceHandle(s);
  ::CloseServiceHandle(m);
  auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf.data());
  // cActions is looked at only after a successful query. The skip needs both wine and missing
  // actions: on Windows a failed query goes on to the assertion below, and a wine that does keep
  // them is tested in full.
  if (underWine() && (!ok || fa->cActions == 0)) {
    GTEST_SKIP() << "wine's service manager keeps no recovery actions (" << win::errorText(why) << ")";
  }
  ASSERT_TRUE(ok) << win::errorText(why);
  // In seconds, 24 hours: after that long without a failure the count starts again from the first
  // action.
  EXPECT_EQ(fa->dwResetPeriod, 86400u);
  // Fatal on a mismatch, because the loop below indexes three entries.
  ASSERT_EQ(fa->cActions, 3u);
  // In milliseconds, unlike the reset period: 3, 10 and 30 seconds.
  DWORD delays[3] = {3000, 10000, 30000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
  }
}

TEST_F(ServiceFixture, WordsOnAServiceThatIsNotInstalled) {
  // Nothing to stop or remove is success; the box of "off" still tells the user.
  EXPECT_EQ(word("stop"), 0) << err_.str();
  EXPECT_EQ(word("off"), 0) << err_.str();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].second);
  EXPECT_EQ(word("uninstall"), 0) << err_.str();
  // One from "off" and one from "uninstall": both clean up even with no service there, and "stop"
  // does not.
  EXPECT_EQ(routeCleanups_, 2);
  // A start has nothing to start.
  EXPECT_EQ(word("start"), 1);
  EXPECT_EQ(err_.str(), "служба не запускается: служба не установлена (код 1060)\n");
}

TEST(CommandsWindows, NotStartedByTheServiceManager) {
  EXPECT_FALSE(win::startedByServiceManager());
  // The dispatcher refuses a process the manager did not start: an error, not an abort.
  System sys = RealSystem();
  Ran r = sys.run({testService(), "dispatch"}, true);
  // No error here means only that the program could be started; its own failure arrives as the
  // exit code below.
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(r.out, HasSubstr("диспетчер служб не подключился: "));
  // And the program itself, run by hand with no word, says what it is.
  std::ostringstream out, err;
  const char* argv[] = {"tervik-service"};
  EXPECT_EQ(Main(1, argv, sys, out, err), 1);
  EXPECT_EQ(err.str(), std::string(kNotByHand) + "\n");
}

TEST(CommandsWindows, ErrorTextsAreRussian) {
  struct Case {
    DWORD code;
    const char* text;
  } cases[] = {
      {ERROR_ACCESS_DENIED, "диспетчер служб недоступен: отказано в доступе (код 5)"},
      {ERROR_SERVICE_DOES_NOT_EXIST, "диспетчер служб недоступен: служба не установлена (код 1060)"},
      {ERROR_CANCELLED, "диспетчер служб недоступен: отменено пользователем (код 1223)"},
  };
  // Checks the whole composition: the given prefix, a colon, the reason, then the decimal code in
  // brackets, so ERROR_ACCESS_DENIED ends in "(код 5)".
  for (const auto& c : cases) EXPECT_EQ(win::sysError("диспетчер служб недоступен", c.code).text(), c.text);
  // Codes without a text of their own keep the system's, with the code.
  EXPECT_THAT(win::errorText(ERROR_BAD_NETPATH), HasSubstr("(код 53)"));
}

TEST(CommandsWindows, QuotingReadsBackThroughTheSystemParser) {
  // Backslashes are special only before a quote, so the hard cases are those in front of an inner
  // quote and those ending an argument that itself needs quotes, where a lone one would escape the
  // closing quote. The empty argument must survive too. "prog" stays plain because the parser
  // reads the first word by simpler rules.
  const std::vector<std::string> cases[] = {
      {"prog", "plain"},
      {"prog", "two words", ""},
      {"prog", "\"quoted\"", "a\\b", "a\\\\b\\", "trailing\\ space\\", "x\\\"y"},
      {"prog", "\\\\server\\share\\", "tab\there", "кириллица и пробел"},
      {"prog", "/TR", "\"C:\\Program Data\\tervik\\update\\tervik-setup.exe\" /S /update"},
  };
  for (const auto& argv : cases) {
    std::wstring line = net::win::CommandLine(argv);
    int n = 0;
    LPWSTR* back = ::CommandLineToArgvW(line.c_str(), &n);
    ASSERT_TRUE(back);
    std::vector<std::string> got;
    // Copies each string out before the release: the array and its strings are one block, freed by
    // a single LocalFree.
    for (int i = 0; i < n; ++i) got.push_back(net::win::Narrow(back[i]));
    ::LocalFree(back);
    EXPECT_EQ(got, argv) << net::win::Narrow(line);
  }
}

TEST(CommandsWindows, RunCollectsOutputAndExitCode) {
  System sys = RealSystem();
  Ran r = sys.run({testService(), "echo-args", "a b", "\"q\"", "end\\", "путь"}, true);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  // A non-zero exit is not a run error: error stays clear and the code is passed through.
  EXPECT_EQ(r.code, 7);
  // One argument per line, so a quoting mistake between the two processes would show as a split,
  // joined or altered line; the last argument covers non-ASCII text.
  EXPECT_EQ(r.out, "a b\n\"q\"\nend\\\nпуть\n");
  EXPECT_EQ(r.err, "на stderr\n");

  // A program that cannot be found is the other kind of failure: error is set, and its text names
  // the program.
  Ran missing = sys.run({"tervik-no-such-tool"}, true);
  EXPECT_FALSE(missing.error.ok());
  EXPECT_THAT(missing.error.text(), HasSubstr("tervik-no-such-tool"));
}

}  // namespace
}  // namespace tervik::service
