#include "app/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include <gtest/gtest.h>

#include "app/testutil.h"
#include "app/tray_view.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"

namespace tervik::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using testing::RawServer;
using testing::Service;

// Short limits so the timing cases run in a fraction of a second.
CallLimits shortLimits() {
  // The order fast < medium < slow matters more than the values: a handler that takes 800 ms has
  // to miss the 300 ms limit and still fit well inside the 3 s one.
  CallLimits l;
  l.slow = 3s;
  l.medium = 2s;
  l.fast = 300ms;
  return l;
}

// Replaces the functions that would query the real system, so Diag and ServiceState give the same
// text on every machine. Tests that need another answer overwrite a field before constructing App.
AppOptions options(const std::string& sock) {
  AppOptions o;
  o.version = "1.4.0";
  o.socketPath = sock;
  o.limits = shortLimits();
  o.serviceState = [] { return "запущена"; };
  o.osVersion = [] { return "6.1.0"; };
  o.runService = [](const std::string& w) { return "ran " + w; };
  return o;
}

ipc::Request req(const std::string& op) {
  ipc::Request r;
  r.Op = op;
  return r;
}

// Uses the default limits, so it pins the real durations as well as the grouping. Ops match
// exactly: "Connect" with a capital falls through both lists to the 15 s default, as do the empty
// op and names in neither list.
TEST(CallLimit, ByOp) {
  struct Case {
    const char* op;
    std::chrono::milliseconds want;
  } cases[] = {
      {"connect", 120s},     {"select", 120s}, {"set_settings", 120s}, {"update_apply", 120s}, {"check", 120s},
      {"diag", 120s},        {"ping", 75s},    {"routes", 75s},        {"refresh", 75s},       {"set_sub", 75s},
      {"update_check", 75s}, {"status", 15s},  {"profiles", 15s},      {"disconnect", 15s},    {"", 15s},
      {"Connect", 15s},
  };
  for (const auto& c : cases) EXPECT_EQ(LimitFor(c.op), c.want) << c.op;
}

class CallTest : public ::testing::Test {
 protected:
  // Must stay above sock, whose initialiser calls dir.file(): members are initialised in
  // declaration order. gtest builds a new fixture for each test, so socket paths are not shared.
  // The path alone opens nothing; until a test starts a server there, calls find no service.
  net::testing::TempDir dir;
  std::string sock = dir.file("s.sock");
};

TEST_F(CallTest, WindowVersionReplacesWhatThePageSent) {
  // The handler has to run on another thread, since Call blocks this one until the answer arrives;
  // seen is therefore locked on both sides.
  std::mutex mu;
  std::string seen;
  Service svc(sock, [&](const ipc::Request& r) {
    std::lock_guard lock(mu);
    seen = r.Window;
    ipc::Response out;
    out.OK = true;
    return out;
  });
  App app(options(sock));
  auto r = req("status");
  // Call overwrites this field before sending, so a page cannot pass itself off as another window
  // version.
  r.Window = "9.9.9-from-page";
  auto res = app.Call(r);
  EXPECT_TRUE(res.OK);
  EXPECT_EQ(res.Error, "");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, "1.4.0");
}

// The answer mixes fields that forPage rewrites (Error, Status->Error and each check's Result)
// with ones it must pass through untouched (Warnings and Text). "7 профилей" shows that a result
// which is no failure survives the rewriting.
TEST_F(CallTest, ThePageReadsFailuresInWordsAndTheServiceKeepsItsOwn) {
  Service svc(sock, [&](const ipc::Request&) {
    ipc::Response out;
    out.Error = "подписка не скачалась: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
    ipc::Status st;
    st.State = "error";
    st.Error = "ядро не запустилось: Xray 26.7.28 (Xray, Penetrates Everything.)\nFailed to start: main: failed";
    st.Warnings = {"Запущен другой клиент: v2rayN"};
    out.Status = st;
    out.Check = {{"DNS", "DNS: context deadline exceeded", false, ""}, {"Подписка", "7 профилей", true, ""}};
    out.Text = "2026/12/21 01:20:00 подписка не обновилась: Could not resolve host: [скрыто]\n";
    return out;
  });
  AppOptions o = options(sock);
  // One raw text is read by two routes: ServiceState passes it through ForUser, while Diag takes
  // it from the option directly and keeps the technical cause.
  o.serviceState = [] { return "диспетчер служб недоступен: Connection timed out"; };
  App app(o);
  auto r = app.Call(req("set_sub"));
  EXPECT_EQ(r.Error, "подписка не скачалась: соединение отклонено");
  ASSERT_TRUE(r.Status);
  EXPECT_EQ(r.Status->Error, "ядро не запустилось: подробности в журнале службы");
  EXPECT_EQ(r.Status->Warnings, (std::vector<std::string>{"Запущен другой клиент: v2rayN"}));
  ASSERT_EQ(r.Check.size(), 2u);
  EXPECT_EQ(r.Check[0].Result, "DNS: нет ответа вовремя");
  EXPECT_EQ(r.Check[1].Result, "7 профилей");
  // The diagnostic report is the raw detail, word for word.
  EXPECT_EQ(r.Text, "2026/12/21 01:20:00 подписка не обновилась: Could not resolve host: [скрыто]\n");
  EXPECT_EQ(app.ServiceState(), "диспетчер служб недоступен: нет ответа вовремя");
  EXPECT_NE(app.Diag().find("диспетчер служб недоступен: Connection timed out"), std::string::npos) << app.Diag();
}

TEST_F(CallTest, StoppedServiceAnswersAtOnceWithTheFixedText) {
  App app(options(sock));  // nothing listens at sock
  auto start = std::chrono::steady_clock::now();
  auto res = app.Call(req("connect"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the connect limit, not the op's 120 s
  EXPECT_FALSE(res.OK);
  // A missing service gets the fixed text without the op's name, unlike other failures, which read
  // "служба не ответила на «op»". The same words are also stored for Diag.
  EXPECT_EQ(res.Error, "служба tervik не отвечает");
  EXPECT_FALSE(res.Status.has_value());
  EXPECT_EQ(app.lastError().first, "служба tervik не отвечает");
}

TEST_F(CallTest, ServiceThatNeverAcceptsAnswersAfterTheConnectLimit) {
  // A listener that never accepts, its backlog full: connecting waits for the 3-second limit.
  net::Fd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the struct was zeroed above, so the path
  // stays terminated.
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.get(), 0), 0);
  std::vector<net::Fd> queued;
  // Fills the listener's queue. The sockets are non-blocking, so once the queue is full connect
  // fails at once and the loop stops instead of hanging the test. Keeping the descriptors in
  // queued holds their places until the end.
  for (int i = 0; i < 16; ++i) {
    net::Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    queued.push_back(std::move(c));
  }
  auto o = options(sock);
  // Raised from the short 3 s so the two limits can be told apart: an answer within 10 s can then
  // only come from the connect limit, not from the op's 60 s.
  o.limits.slow = 60s;
  App app(o);
  auto start = std::chrono::steady_clock::now();
  auto res = app.Call(req("connect"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(res.Error, "служба tervik не отвечает");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s) << "waited for the op's limit instead of the connect limit";
}

TEST_F(CallTest, SlowServiceIsCutAtTheOpsLimit) {
  // These three are captured by reference in the handler, so they are declared before svc and
  // outlive it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Service svc(sock, [&](const ipc::Request& r) {
    // A unique_lock is needed because the wait releases mu while it sleeps; that is what lets the
    // test take mu below to set release.
    std::unique_lock lock(mu);
    // Longer than the short limit, shorter than the long one; the test's end lets it go.
    cv.wait_for(lock, 800ms, [&] { return release; });
    ipc::Response out;
    out.OK = true;
    out.Text = r.Op;
    return out;
  });
  App app(options(sock));

  // 800 ms of waiting fits in the 3 s slow limit. The same wait for "status" overruns its 300 ms,
  // so only the op's name decides the outcome.
  auto slow = app.Call(req("check"));  // 3 s limit: the answer comes
  EXPECT_TRUE(slow.OK);
  EXPECT_EQ(slow.Text, "check");

  auto fast = app.Call(req("status"));  // 300 ms limit
  EXPECT_FALSE(fast.OK);
  // The page reads the cause in words; the window's diagnostics keep it as it came.
  EXPECT_EQ(fast.Error, "служба не ответила на «status»: нет ответа вовремя");
  EXPECT_EQ(app.lastError().first, "служба не ответила на «status»: context deadline exceeded");
  {
    std::lock_guard lock(mu);
    // Set under the lock and then notified, so a handler still waiting on the abandoned "status"
    // request wakes early instead of sleeping out its time.
    release = true;
  }
  cv.notify_all();
}

// In these cases the connection itself succeeds, so the error must name the op rather than say
// that the service is absent. Only the prefix and a non-empty cause are checked, since the cause
// depends on how the answer broke.
TEST_F(CallTest, BrokenAnswersGiveTheCallErrorForm) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"garbage", "это не json\n"},
      {"closed mid-answer", "{\"ok\":tr"},
      {"closed without a byte", ""},
      {"not an object", "[1,2,3]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case gives each raw server an unused socket path.
    net::testing::TempDir d;
    std::string path = d.file("raw.sock");
    RawServer raw(path, c.bytes);
    auto o = options(path);
    App app(o);
    auto res = app.Call(req("profiles"));
    EXPECT_FALSE(res.OK);
    EXPECT_EQ(res.Error.rfind("служба не ответила на «profiles»: ", 0), 0u) << res.Error;
    EXPECT_GT(res.Error.size(), std::string("служба не ответила на «profiles»: ").size());
  }
}

// Call writes the stored error only on its failure path, so a success neither clears it nor moves
// its time. Diag can thus still report a failure after the service has recovered.
TEST_F(CallTest, LastErrorSurvivesALaterSuccess) {
  App app(options(sock));
  app.Call(req("status"));
  // lastError returns a copy, so err and at keep the first failure's values for the comparison
  // below.
  auto [err, at] = app.lastError();
  EXPECT_EQ(err, "служба tervik не отвечает");
  Service svc(sock, [](const ipc::Request&) {
    ipc::Response r;
    r.OK = true;
    return r;
  });
  EXPECT_TRUE(app.Call(req("status")).OK);
  EXPECT_EQ(app.lastError().first, err);
  EXPECT_EQ(app.lastError().second, at);
}

TEST_F(CallTest, DiagHasTheLastErrorLineOnlyAfterAFailure) {
  auto o = options(sock);
  // The link is planted in the state text so that redaction has something to remove.
  o.serviceState = [] { return "остановлена (код 1) vless://0f1e2d3c-aaaa-bbbb-cccc-000011112222@203.0.113.9:443"; };
  App app(o);
  auto before = app.Diag();
  EXPECT_EQ(before.find("Последняя ошибка"), std::string::npos);
  EXPECT_EQ(before.rfind("tervik: окно 1.4.0, Linux 6.1.0\nСлужба по диспетчеру служб: остановлена (код 1) ", 0), 0u)
      << before;
  EXPECT_EQ(before.find("203.0.113.9"), std::string::npos) << "redacted";
  EXPECT_NE(before.find("[скрыто]"), std::string::npos);
  // The command must appear word for word: Diag appends it after redacting, because its path would
  // otherwise be hidden as well.
  EXPECT_NE(before.find("\nЖурнал службы читается только администратором. В терминале:\n"
                        "sudo tail -n 150 /var/lib/tervik/logs/service.log\n"),
            std::string::npos)
      << before;

  app.Call(req("status"));
  auto after = app.Diag();
  auto line = after.find("Последняя ошибка связи со службой (");
  // Stops the test here on a miss, since the offsets below count from this position.
  ASSERT_NE(line, std::string::npos) << after;
  // "(HH:MM:SS): text"
  auto open = after.find('(', line);
  std::string clock = after.substr(open + 1, 8);
  ASSERT_EQ(clock.size(), 8u);
  EXPECT_EQ(clock[2], ':');
  EXPECT_EQ(clock[5], ':');
  // Offset 9 skips "(" and the eight clock characters, and the 3 covers "): ". In "(12:34:56):
  // text" the bracket is at 0, the clock at 1 to 8 and ")" at 9. Lengths are in bytes, which suits
  // the Cyrillic text on both sides.
  EXPECT_EQ(after.substr(open + 9, 3 + std::string("служба tervik не отвечает\n").size()),
            "): служба tervik не отвечает\n");
}

// Fleet reports no errors, so a bad status, a bad body and an oversized one look the same to the
// caller. Inside a good document the rule is softer: {"state":7} still yields a node, with empty
// fields, so the list keeps its length and order.
TEST(Fleet, AnyFailureGivesTheEmptyList) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<FleetNode> want;
  } cases[] = {
      {"good",
       200,
       R"({"nodes":[{"name":"a1","state":"ok","title":"🇩🇪 Германия"},{"name":"b2","state":"down"},{"state":7}]})",
       {{"a1", "ok", "🇩🇪 Германия"}, {"b2", "down", ""}, {"", "", ""}}},
      {"not json", 200, "<html>oops</html>", {}},
      {"not an object", 200, "[1,2]", {}},
      {"nodes not a list", 200, R"({"nodes":{"a":1}})", {}},
      {"no nodes", 200, R"({"other":[]})", {}},
      {"error status", 500, R"({"nodes":[{"name":"x","state":"ok"}]})", {}},
      {"redirect not followed to success", 404, "", {}},
      // Valid JSON, but past the 16 KiB that are read.
      {"huge", 200, R"({"nodes":[{"name":")" + std::string(20000, 'x') + R"(","state":"ok"}]})", {}},
      {"huge of garbage", 200, std::string(10 << 20, '['), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, with the route registered before it starts listening; the handler
    // refers to the current case.
    net::testing::HttpServer srv;
    srv.server().Get("/fleet.json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    srv.start();
    AppOptions o;
    o.makerURL = srv.url();
    App app(o);
    EXPECT_EQ(app.Fleet(), c.want);
  }
}

TEST(Fleet, UnreachableOrUnsetHostGivesTheEmptyList) {
  AppOptions o;
  // Nothing is expected to listen on port 1, so the connection is refused. With the empty address
  // below, Fleet returns before it creates a client.
  o.makerURL = "http://127.0.0.1:1";
  EXPECT_TRUE(App(o).Fleet().empty());
  o.makerURL = "";
  EXPECT_TRUE(App(o).Fleet().empty());
}

// Compares the serialised text, so an empty title has to be absent, not present as "".
TEST(Fleet, NodeJsonOmitsAnEmptyTitle) {
  EXPECT_EQ(core::Dump(ToJson(FleetNode{"a", "ok", ""})), R"({"name":"a","state":"ok"})");
  EXPECT_EQ(core::Dump(ToJson(FleetNode{"a", "warn", "t"})), R"({"name":"a","state":"warn","title":"t"})");
}

// Six entries shrink to two: svchost.exe is hidden, and "code.exe" counts as a repeat of
// "Code.exe" despite its case and path. The order ignores case too, since by bytes "C" would sort
// before "b".
TEST(Processes, HiddenAndRepeatedNamesLeftOut) {
  AppOptions o;
  o.lister = [] {
    return std::vector<procs::Proc>{{"svchost.exe", "C:/W/svchost.exe", 1}, {"Code.exe", "C:/a/Code.exe", 2},
                                    {"svchost.exe", "C:/W/svchost.exe", 3}, {"code.exe", "C:/b/code.exe", 4},
                                    {"Code.exe", "C:/a/Code.exe", 5},       {"bash", "/usr/bin/bash", 6}};
  };
  auto got = App(o).Processes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "bash");
  EXPECT_EQ(got[1].Name, "Code.exe");
  EXPECT_EQ(got[1].Path, "C:/a/Code.exe");
}

TEST(Lifecycle, HideHideShowTellsThePageEachTime) {
  // App keeps only a pointer to the window, so the window is declared first and destroyed last.
  FakeWindow w;
  App app(AppOptions{});
  app.setWindow(&w);
  app.Hide();
  EXPECT_TRUE(app.hidden());
  // A second Hide is not suppressed: the window is hidden and the page told again, even though the
  // state has not changed.
  app.Hide();
  app.Show();
  EXPECT_FALSE(app.hidden());
  EXPECT_EQ(w.log(),
            (std::vector<std::string>{"hide", "visible=false", "hide", "visible=false", "present", "visible=true"}));
  EXPECT_FALSE(app.quitting());
  app.Quit();
  EXPECT_TRUE(app.quitting());
  EXPECT_EQ(w.log().back(), "quit");
}

TEST(Lifecycle, StartedInTheTrayIsHidden) {
  AppOptions o;
  o.hidden = true;
  EXPECT_TRUE(App(o).hidden());
}

// The argument order is fixed: --after with this process's id, then --tray if hidden, then the
// kept arguments. When the start fails the arguments have still been passed, but App does not
// quit, so the user is not left without a window.
TEST(Lifecycle, RestartStartsTheNewCopyThenQuits) {
  struct Case {
    const char* name;
    bool hidden;
    bool starts;
    std::vector<std::string> keep;
    std::vector<std::string> want;
  } cases[] = {
      {"shown", false, true, {}, {"--after", std::to_string(::getpid())}},
      {"hidden", true, true, {}, {"--after", std::to_string(::getpid()), "--tray"}},
      {"own socket",
       false,
       true,
       {"--socket", "/tmp/x.sock"},
       {"--after", std::to_string(::getpid()), "--socket", "/tmp/x.sock"}},
      {"start fails", false, false, {}, {"--after", std::to_string(::getpid())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    AppOptions o;
    o.hidden = c.hidden;
    o.keepArgs = c.keep;
    o.spawnSelf = [&](const std::vector<std::string>& a) {
      got = a;
      return c.starts;
    };
    FakeWindow w;
    App app(o);
    app.setWindow(&w);
    app.Restart();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(app.quitting(), c.starts);
  }
}

TEST(Shell, OpenTakesOnlyWebAddresses) {
  FakeWindow w;
  App app(AppOptions{});
  app.setWindow(&w);
  for (const char* u : {"https://tervik.example/app/", "http://a.example/", "file:///etc/passwd", "javascript:1",
                        "tervik://app/index.html", "", "HTTPS://x"})
    app.Open(u);
  EXPECT_EQ(w.log(), (std::vector<std::string>{"open:https://tervik.example/app/", "open:http://a.example/"}));
}

TEST(Shell, CopyAndBrowseGoThroughTheWindow) {
  FakeWindow w;
  App app(AppOptions{});
  // Until setWindow is called the pointer is null, and both calls answer as if the action had
  // failed or been cancelled.
  EXPECT_FALSE(app.Copy("x")) << "no window yet";
  EXPECT_EQ(app.Browse(), "");
  app.setWindow(&w);
  EXPECT_TRUE(app.Copy("текст"));
  w.copyWorks = false;
  EXPECT_FALSE(app.Copy("y"));
  w.chosen = "";
  EXPECT_EQ(app.Browse(), "") << "cancelled";
}

TEST(Shell, BrowseKeys) {
  net::testing::TempDir d;
  std::string prog = d.write("Telegram", "#!/bin/sh\n");
  ::chmod(prog.c_str(), 0755);
  std::string text = d.write("readme.txt", "x");
  std::string plain = d.write("data", "x");
  // Never made executable, yet it gets a key: BrowseKey tries AppKey on the path before it looks
  // at the file's mode. The capital .EXE shows that the extension's case does not matter.
  std::string exe = d.write("Game.EXE", "MZ");
  struct Case {
    std::string path, want;
  } cases[] = {
      {prog, "Telegram"},  // an executable file: its process name
      {plain, ""},         // not executable
      {text, ""},
      {exe, exe},  // a Windows program keeps its full path
      {d.path() + "/", d.path() + "/"},
      {d.file("missing"), ""},
      {"", ""},
  };
  // The directory ending in "/" comes back whole, which only that first AppKey step can do; the
  // later check accepts regular files alone.
  for (const auto& c : cases) EXPECT_EQ(BrowseKey(c.path), c.want) << c.path;
}

TEST(Shell, BrowseSaysWhyAFileIsNoProgram) {
  net::testing::TempDir d;
  std::string prog = d.write("Telegram", "#!/bin/sh\n");
  ::chmod(prog.c_str(), 0755);
  std::string text = d.write("readme.txt", "x");
  // The name is 204 bytes long; the message keeps its first 80 characters and an ellipsis, so the
  // extension is lost as well.
  std::string longName = d.write(std::string(200, 'n') + ".txt", "x");
  ::mkdir(d.file("Игры").c_str(), 0755);
  const std::string tail = " не программа: ";
  struct Case {
    std::string path, key, refused;
  } cases[] = {
      {prog, "Telegram", ""},
      {"", "", ""},  // cancelled: nothing to say
      {text, "", "«readme.txt»" + tail + "у файла нет права на запуск. Выбери исполняемый файл"},
      {d.file("Игры"), "", "«Игры»" + tail + "это папка. Выбери исполняемый файл"},
      {d.file("gone"), "", "«gone»" + tail + "его больше нет. Выбери исполняемый файл"},
      {"/dev/null", "", "«null»" + tail + "это не обычный файл. Выбери исполняемый файл"},
      {longName, "", "«" + std::string(80, 'n') + "…»" + tail + "у файла нет права на запуск. Выбери исполняемый файл"},
  };
  // The reasons are tested in order: missing, directory, not a regular file, no execute
  // permission. /dev/null exists and is no directory, so it stops at the third. key and refused
  // are never both filled, and both stay empty on cancel.
  for (const auto& c : cases) {
    auto b = BrowseFile(c.path);
    EXPECT_EQ(b.key, c.key) << c.path;
    EXPECT_EQ(b.refused, c.refused) << c.path;
  }
}

}  // namespace
}  // namespace tervik::app

namespace tervik::app {
namespace {

TEST(TrayIcon, IcoWrapsThePngWhole) {
  // Only the signature is genuine; the rest is 300 filler bytes. The 64x64 in the expected header
  // therefore cannot have been read from the image.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x07');
  std::string ico = IcoFromPng(png);
  // The length is little-endian: 0x34, 0x01 is 1 * 256 + 52 = 308, the 8 signature bytes plus 300.
  // The offset 22 is the 6-byte file header plus one 16-byte directory entry.
  const unsigned char head[22] = {0,    0,    1, 0, 1,  0,          // reserved, icon, one image
                                  64,   64,   0, 0, 1,  0, 32, 0,   // 64x64, planes 1, 32 bits
                                  0x34, 0x01, 0, 0, 22, 0, 0,  0};  // 308 bytes at offset 22
  // Checked first and fatally, because substr(22) throws on a shorter string.
  ASSERT_EQ(ico.size(), 22 + png.size());
  // The explicit length is needed: the header starts with a zero byte, which would end a plain C
  // string at once.
  EXPECT_EQ(ico.substr(0, 22), std::string(reinterpret_cast<const char*>(head), 22));
  EXPECT_EQ(ico.substr(22), png);
}

}  // namespace
}  // namespace tervik::app
