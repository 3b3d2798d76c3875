/*
 * Checks the Linux service helpers together with version cutting, command line parsing and the
 * tray's state logic. Pure functions run over tables of inputs and expected values, while the
 * process helpers run against real shell scripts and forked children, with time limits that keep a
 * stuck one from holding up the run. The tray tests feed TrayPoll from a fake service on a socket
 * in a temporary directory and collect its callbacks in TrayRecord, which the test thread polls
 * until the awaited state or request appears. The expected Russian texts are compared literally,
 * so a change of wording in the code has to be made here as well.
 */
#include "app/servicectl.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/args.h"
#include "app/testutil.h"
#include "app/tray_view.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/tempdir.h"

namespace tervik::app {
namespace {

using namespace std::chrono_literals;

// The load state is compared only with "not-found", so a masked unit is described by its active
// state. The sub state never changes the text: "auto-restart" still reads as starting. An active
// state without a case of its own, such as "maintenance", is passed through by name.
TEST(ServiceState, TextsOfTheUnitsStates) {
  struct Case {
    UnitState u;
    const char* want;
  } cases[] = {
      {{"not-found", "inactive", "dead", 0}, "не установлена"},
      {{"loaded", "inactive", "dead", 0}, "остановлена (код 0)"},
      {{"loaded", "failed", "failed", 3}, "остановлена (код 3)"},
      {{"loaded", "failed", "failed", -1}, "остановлена (код -1)"},
      {{"loaded", "activating", "start", 0}, "запускается"},
      {{"loaded", "activating", "auto-restart", 1}, "запускается"},
      {{"loaded", "deactivating", "stop-sigterm", 0}, "останавливается"},
      {{"loaded", "active", "running", 0}, "запущена"},
      {{"loaded", "reloading", "reload", 0}, "запущена"},
      {{"loaded", "maintenance", "x", 0}, "состояние maintenance"},
      {{"masked", "inactive", "dead", 0}, "остановлена (код 0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(StateText(c.u), c.want) << c.u.load << "/" << c.u.active;
}

TEST(ServiceState, RealQueryGivesOneOfTheKnownForms) {
  // Whatever this machine has (systemd, a bus without it, no bus): a text, never a hang or a crash.
  auto s = serviceState();
  const char* forms[] = {"не установлена",
                         "остановлена (код ",
                         "запускается",
                         "останавливается",
                         "запущена",
                         "состояние ",
                         "диспетчер служб недоступен: ",
                         "не открывается: ",
                         "состояние не читается: "};
  bool known = false;
  // rfind with position 0 matches only at the start, which is enough because several forms end in
  // a code or an error text that differs between machines.
  for (const char* f : forms) known = known || s.rfind(f, 0) == 0;
  EXPECT_TRUE(known) << s;
}

// asRoot is true throughout, so pkexec is not put in front: the scripts run directly as the
// current user, and exit codes 126 and 127 would not be read as a refused prompt.
TEST(RunService, RunsTheProgramWithTheWordAndReportsHowItEnded) {
  net::testing::TempDir d;
  // The mode matters: runServiceWith checks for execute permission before it starts anything and
  // would report a script without it as not found.
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = d.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  };
  // Records the argument count and the first argument in a file, so a word split in two would show
  // as "2:" instead of "1:".
  auto ok = script("ok", "echo \"$#:$1\" > " + d.file("args"));
  EXPECT_EQ(runServiceWith(ok, "start", true, 5s), "");
  EXPECT_EQ(d.read("args"), "1:start\n");
  EXPECT_EQ(runServiceWith(ok, "off; rm -rf /", true, 5s), "");
  EXPECT_EQ(d.read("args"), "1:off; rm -rf /\n") << "one argument, no shell";

  // Nothing was printed, so the message ends at the code, without a colon.
  EXPECT_EQ(runServiceWith(script("fails", "exit 3"), "start", true, 5s), "программа службы закончилась с кодом 3");
  // The program's own words come through: both streams, one line, redacted.
  EXPECT_EQ(runServiceWith(script("says",
                                  "echo 'служба не запустилась:' >&2\n"
                                  "echo '  systemctl start tervik.service: System has not been booted with systemd'\n"
                                  "exit 1"),
                           "start", true, 5s),
            "программа службы закончилась с кодом 1: служба не запустилась: systemctl start tervik.service: System "
            "has not been booted with systemd");
  auto leaky =
      runServiceWith(script("leaks", "echo 'bad vless://0a1b2c3d-1111-2222-3333-444455556666@203.0.113.9:443'\nexit 2"),
                     "off", true, 5s);
  // The failed program's output ends up on the page, so the host in a link must be gone while the
  // harmless words before it stay.
  EXPECT_EQ(leaky.find("203.0.113.9"), std::string::npos) << leaky;
  EXPECT_EQ(leaky.rfind("программа службы закончилась с кодом 2: bad ", 0), 0u) << leaky;
  // A flood of output neither blocks the program nor floods the page.
  auto flood = runServiceWith(script("floods", "yes 'строка вывода' | head -c 1000000\nexit 4"), "start", true, 10s);
  EXPECT_EQ(flood.rfind("программа службы закончилась с кодом 4: строка вывода", 0), 0u) << flood.substr(0, 200);
  // Counted in bytes, where a Cyrillic letter takes two. The reader itself keeps up to 16 KiB, so
  // this bound rests on the later shortening to one line.
  EXPECT_LE(flood.size(), 400u);
  // A program that writes without end is still given up at the limit.
  EXPECT_EQ(runServiceWith(script("endless", "exec yes 'строка'"), "start", true, 300ms),
            "нет ответа от программы службы");
  // A child left running with the output open does not hold the answer.
  EXPECT_EQ(runServiceWith(script("forks", "(sleep 30 &) ; echo 'ушла в фон' ; exit 5"), "start", true, 5s),
            "программа службы закончилась с кодом 5: ушла в фон");
  EXPECT_EQ(runServiceWith(d.file("missing"), "start", true, 5s), "не найдена программа службы " + d.file("missing"));
  // With exec the sleep replaces the shell, so the SIGTERM sent at the limit reaches it directly
  // instead of leaving it behind as the orphan of a killed shell.
  EXPECT_EQ(runServiceWith(script("hangs", "exec sleep 30"), "start", true, 200ms), "нет ответа от программы службы");
}

TEST(RunService, BesideTheWindowsProgram) {
  // The test program has no tervik-service beside it: the launch error names the missing file.
  auto s = runService("start");
  // The check for the file comes before the launch, so no administrator prompt appears, whichever
  // user runs the tests.
  EXPECT_EQ(s.rfind("не найдена программа службы ", 0), 0u) << s;
  EXPECT_NE(s.find("/tervik-service"), std::string::npos) << s;
}

// Parsing stops at the first number that no dot follows, and the rest stay 0: "6.8" gives 6, 8, 0.
// A fourth number is ignored. Each number is capped at 999999 digit by digit, so eleven nines
// cannot overflow.
TEST(Version, ReleaseNumbers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"6.1.0-27-amd64", "6.1.0"},
      {"5.15.167.4-microsoft-standard-WSL2", "5.15.167"},
      {"6.8", "6.8.0"},
      {"4", "4.0.0"},
      {"", "0.0.0"},
      {"x.y", "0.0.0"},
      {"99999999999.1.2", "999999.1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleaseNumbers(c.in), c.want) << c.in;
  auto v = winVersion();
  // Two dots hold even when uname fails, since the fallback is "0.0.0".
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}

// Only the full marker with its "=" is cut off; a text without it comes back unchanged.
TEST(Version, MarkerCut) {
  EXPECT_EQ(CutVersion("tervik-version=1.2.3"), "1.2.3");
  EXPECT_EQ(CutVersion("tervik-version="), "");
  EXPECT_EQ(CutVersion("tervik-version"), "tervik-version");
  EXPECT_EQ(CutVersion("1.2.3"), "1.2.3");
  EXPECT_EQ(CutVersion("dev"), "dev");
  EXPECT_FALSE(BuiltVersion().empty());
  EXPECT_EQ(BuiltVersion().find("tervik-version="), std::string::npos);
}

// A value after "--after" marks the window as relaunched even when it is not a usable pid. The pid
// then stays 0, and main skips the wait because it asks for both. "12x" counts as unusable as a
// whole and is not read as 12.
TEST(Args, CommandLine) {
  struct Case {
    std::vector<std::string> in;
    bool tray, relaunched;
    int pid;
    std::string socket;
  } cases[] = {
      {{}, false, false, 0, ""},
      {{"--tray"}, true, false, 0, ""},
      {{"--after"}, false, false, 0, ""},  // last: no wait, not relaunched
      {{"--after", "abc"}, false, true, 0, ""},
      {{"--after", "4242", "--tray"}, true, true, 4242, ""},
      {{"x", "--after", "12x"}, false, true, 0, ""},
      {{"--after", "-5"}, false, true, 0, ""},
      {{"--after", "99999999999999"}, false, true, 0, ""},
      {{"--socket", "/tmp/a.sock", "--other"}, false, false, 0, "/tmp/a.sock"},
      {{"--socket"}, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = ParseArgs(c.in);
    std::string in;
    for (auto& s : c.in) in += s + " ";
    EXPECT_EQ(a.tray, c.tray) << in;
    EXPECT_EQ(a.relaunched, c.relaunched) << in;
    EXPECT_EQ(a.afterPid, c.pid) << in;
    EXPECT_EQ(a.socket, c.socket) << in;
  }
}

TEST(WaitExit, EndedRunningAndOverdueProcesses) {
  // Already ended (reaped): no wait.
  pid_t gone = ::fork();
  // _exit keeps the forked copy from running the test program's exit handlers and flushing its
  // buffered output a second time.
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  auto t0 = std::chrono::steady_clock::now();
  waitExit(gone, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Ends by itself after a moment: the wait ends with it.
  pid_t soon = ::fork();
  if (soon == 0) {
    ::usleep(300'000);
    _exit(0);
  }
  t0 = std::chrono::steady_clock::now();
  // The child is reaped only afterwards, so the wait has to notice the end of a process that is
  // still a zombie; a pidfd becomes readable at that point.
  waitExit(soon, 10s);
  auto took = std::chrono::steady_clock::now() - t0;
  // Below the child's 300 ms because its sleep may begin before t0 is taken. The upper bound is
  // half the limit, which shows that the child's end and not the limit finished the wait.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  ::waitpid(soon, nullptr, 0);

  // Never ends by itself: the limit holds.
  pid_t stuck = ::fork();
  if (stuck == 0) {
    ::pause();
    _exit(0);
  }
  t0 = std::chrono::steady_clock::now();
  waitExit(stuck, 200ms);
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  ::kill(stuck, SIGKILL);
  ::waitpid(stuck, nullptr, 0);
}

TEST(Tray, TooltipToggleIconAndHeadlineFollowTheAnswer) {
  auto with = [](const char* state, std::optional<ipc::Current> cur = std::nullopt) {
    ipc::Response r;
    r.OK = true;
    r.Status = ipc::Status{};
    // Status is optional and has to be filled before its fields are set.
    r.Status->State = state;
    r.Status->Current = cur;
    return net::Result<ipc::Response>(r);
  };
  ipc::Current de{"a000000001", "🇩🇪 Германия-2", "VLESS", 40, true};
  // With no protocol the headline must end at the name, without a dangling separator.
  ipc::Current bare{"a000000002", "Машина 1", "", 0, false};
  // 61 two-byte letters and a space: cut at 120 bytes, between letters.
  std::string sixty;
  for (int i = 0; i < 60; i++) sixty += "ж";
  // Without the flag the name is 62 letters, 124 bytes in UTF-8; the headline keeps the first 60,
  // which is 120 bytes, and adds an ellipsis.
  ipc::Current longName{"a000000003", "🇩🇪 " + sixty + "жж", "VLESS", 0, false};
  struct Case {
    net::Result<ipc::Response> answer;
    // The values are state, tooltip, toggle label, icon and headline. A failed call has the state
    // "off" but the error icon, and an unknown state keeps its own name while looking switched
    // off.
    TrayView want;
  } cases[] = {
      {net::Error::New("служба tervik не отвечает"),
       {"off", "tervik: служба не отвечает", "Подключить", "tervik-error", "Служба не отвечает"}},
      {with("on", de), {"on", "tervik: подключён", "Отключить", "tervik-on", "Подключён · Германия-2 · VLESS"}},
      {with("on", bare), {"on", "tervik: подключён", "Отключить", "tervik-on", "Подключён · Машина 1"}},
      {with("on"), {"on", "tervik: подключён", "Отключить", "tervik-on", "Подключён"}},
      {with("on", longName),
       {"on", "tervik: подключён", "Отключить", "tervik-on", "Подключён · " + sixty + "… · VLESS"}},
      {with("connecting"), {"connecting", "tervik: подключаюсь", "Отключить", "tervik-connecting", "Подключаюсь…"}},
      {with("error"), {"error", "tervik: ошибка", "Подключить", "tervik-error", "Ошибка подключения"}},
      {with("off"), {"off", "tervik: выключен", "Подключить", "tervik-off", "Выключен"}},
      {with("sleeping"), {"sleeping", "tervik: выключен", "Подключить", "tervik-off", "Выключен"}},
      {ipc::Response{}, {"off", "tervik: выключен", "Подключить", "tervik-off", "Выключен"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayViewFor(c.answer), c.want) << c.want.state;
  EXPECT_EQ(ToggleOp("on"), "disconnect");
  EXPECT_EQ(ToggleOp("connecting"), "disconnect");
  EXPECT_EQ(ToggleOp("off"), "connect");
  EXPECT_EQ(ToggleOp("error"), "connect");
}

// What a tray's poll showed and sent, as the platform would see it.
struct TrayRecord {
  // Guards both lists, which the callbacks fill while the test thread reads them.
  std::mutex mu;
  std::vector<TrayView> shown;
  std::vector<std::string> sent;
  TrayPoll::Show show() {
    // The callback keeps a pointer to this record, so the record must outlive the poll; the tests
    // declare it first for that reason.
    return [this](const TrayView& v) {
      std::lock_guard lock(mu);
      shown.push_back(v);
    };
  }
  TrayPoll::Send send() {
    return [this](const ipc::Request& r) {
      std::lock_guard lock(mu);
      sent.push_back(r.Op);
    };
  }
  bool showing(const std::string& state) {
    std::lock_guard lock(mu);
    // Only the newest view counts, so an earlier "on" cannot satisfy a wait once "off" has been
    // shown.
    return !shown.empty() && shown.back().state == state;
  }
  bool sentLast(const std::string& op) {
    std::lock_guard lock(mu);
    return !sent.empty() && sent.back() == op;
  }
};

TEST(TrayPoll, ShowsEachAnswerAndTogglesWhatTheLastOneCallsFor) {
  net::testing::TempDir dir;
  const std::string sock = dir.file("s.sock");
  // Atomic because the test changes it while the service's handler may be reading it.
  std::atomic<int> turn{0};
  testing::Service svc(sock, [&](const ipc::Request& r) {
    ipc::Response res;
    res.OK = true;
    if (r.Op != "status") return res;
    res.Status = ipc::Status{};
    res.Status->State = turn.load() == 0 ? "on" : "off";
    return res;
  });
  TrayRecord rec;
  TrayPoll poll(sock, rec.show(), rec.send(), {std::chrono::milliseconds(10), std::chrono::seconds(3)});
  poll.Start();

  // Toggle acts on the last answer, so the test must see that answer arrive before calling it.
  ASSERT_TRUE(net::testing::Eventually([&] { return rec.showing("on"); }));
  poll.Toggle();
  EXPECT_TRUE(net::testing::Eventually([&] { return rec.sentLast("disconnect"); }));

  turn = 1;
  ASSERT_TRUE(net::testing::Eventually([&] { return rec.showing("off"); }));
  poll.Toggle();
  EXPECT_TRUE(net::testing::Eventually([&] { return rec.sentLast("connect"); }));
  poll.Stop();
  // Locked only after Stop: a callback still running needs the same mutex, and a Stop that waited
  // for it while the test held the lock would never return.
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.shown.back().toggle, "Подключить");
}

TEST(TrayPoll, AServiceThatDoesNotAnswerIsShownSoAndTheToggleConnects) {
  net::testing::TempDir dir;
  TrayRecord rec;
  TrayPoll poll(dir.file("none.sock"), rec.show(), rec.send());
  poll.Start();
  ASSERT_TRUE(net::testing::Eventually([&] { return rec.showing("off"); }));
  {
    // The block releases the mutex before the next wait, because sentLast locks it too and it is
    // not recursive.
    std::lock_guard lock(rec.mu);
    // A switched-off service also gives the state "off"; the tooltip tells the two apart.
    EXPECT_EQ(rec.shown.back().tooltip, "tervik: служба не отвечает");
  }
  poll.Toggle();
  EXPECT_TRUE(net::testing::Eventually([&] { return rec.sentLast("connect"); }));
  poll.Stop();
}

}  // namespace
}  // namespace tervik::app
