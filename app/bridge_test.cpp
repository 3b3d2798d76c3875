/*
 * Checks Bridge::Invoke from message text to reply, against a real App whose window is a fake and
 * whose system hooks are lambdas. The fixture folds a reply into {"r": value} or {"e": text}, so a
 * test compares one Json and sees at once which way the call went. The fake window's log shows
 * which calls got through to it, and so also that refused ones did not. Tests that need other
 * options or a live service build their own App and Bridge beside the fixture's.
 */
#include "app/bridge.h"

#include <condition_variable>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testutil.h"
#include "client/net/testing/tempdir.h"

namespace tervik::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::FakeWindow;

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    AppOptions o;
    o.version = "2.0.1";
    // Nothing listens on this path, so a Call through the fixture gets the "service does not
    // answer" response.
    o.socketPath = dir.file("none.sock");
    o.relaunched = true;
    o.serviceState = [] { return "не установлена"; };
    // Start succeeds with "" and any other word gives a refusal text, so the two service methods
    // can be told apart by their results.
    o.runService = [](const std::string& w) { return w == "start" ? "" : "запрос прав администратора отклонён"; };
    o.osVersion = [] { return "6.1.0"; };
    o.lister = [] { return std::vector<procs::Proc>{{"bash", "/usr/bin/bash", 1}}; };
    app = std::make_unique<App>(o);
    app->setWindow(&window);
    bridge = std::make_unique<Bridge>(*app);
  }
  // The reply as {"r": value} or {"e": text}.
  Json invoke(const std::string& msg) { return form(bridge->Invoke(msg)); }
  // Static and separate from invoke so that tests with a Bridge of their own can use it. A
  // successful reply must also carry no error text.
  static Json form(const Bridge::Reply& r) {
    if (r.ok) {
      EXPECT_EQ(r.error, "");
      return Json{{"r", r.value}};
    }
    return Json{{"e", r.error}};
  }

  // Order matters: members are destroyed in reverse, so the bridge goes before the App it refers
  // to, and the App before the window it was given.
  net::testing::TempDir dir;
  FakeWindow window;
  std::unique_ptr<App> app;
  std::unique_ptr<Bridge> bridge;
};

// The cases follow Invoke's checks, with sizes chosen to hit one limit each. The 10 MB argument
// exceeds the default cap of 2 MiB and is refused before parsing. The 1 MiB of unclosed brackets
// is under that cap, so it reaches the parser and must be stopped by the nesting limit, not
// reported as unreadable.
TEST_F(BridgeTest, BadCallsGetAClearError) {
  struct Case {
    const char* name;
    std::string msg;
    std::string error;
  } cases[] = {
      {"unknown method", R"({"method":"Format","args":[]})", "неизвестный метод \"Format\""},
      {"method in another case", R"({"method":"call","args":[{}]})", "неизвестный метод \"call\""},
      {"no method", R"({"args":[]})", "вызов окна без имени метода"},
      {"method not text", R"({"method":5})", "вызов окна без имени метода"},
      {"not json", "Call(status)", "вызов окна не читается"},
      {"not an object", R"(["Call"])", "вызов окна не читается"},
      {"arguments not a list", R"({"method":"Copy","args":"x"})", "аргументы вызова окна не списком"},
      {"too many", R"({"method":"Version","args":[1]})", "Version: ждёт аргументов 0, передано 1"},
      {"too many for Copy", R"({"method":"Copy","args":["a","b"]})", "Copy: ждёт аргументов 1, передано 2"},
      {"too few", R"({"method":"Call","args":[]})", "Call: ждёт аргументов 1, передано 0"},
      {"missing list", R"({"method":"Open"})", "Open: ждёт аргументов 1, передано 0"},
      {"null list", R"({"id":3,"method":"Copy","args":null})", "Copy: ждёт аргументов 1, передано 0"},
      {"request not an object", R"({"method":"Call","args":["status"]})", "Call: аргумент 1 должен быть: объект"},
      {"null request", R"({"method":"Call","args":[null]})", "Call: аргумент 1 должен быть: объект"},
      {"text not a string", R"({"method":"Copy","args":[42]})", "Copy: аргумент 1 должен быть: строка"},
      {"address not a string", R"({"method":"Open","args":[{"url":"https://x"}]})",
       "Open: аргумент 1 должен быть: строка"},
      {"10 MB argument", R"({"method":"Copy","args":[")" + std::string(10 << 20, 'x') + R"("]})",
       "вызов окна слишком велик"},
      {"deep nesting", R"({"method":"Call","args":[)" + std::string(100, '[') + std::string(100, ']') + "]}",
       "вызов окна слишком глубоко вложен"},
      {"deep unclosed", std::string(1 << 20, '['), "вызов окна слишком глубоко вложен"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = invoke(c.msg);
    EXPECT_FALSE(j.contains("r"));
    // value() gives "" when there is no "e", so a call that wrongly succeeds fails the comparison
    // instead of throwing.
    EXPECT_EQ(j.value("e", ""), c.error);
  }
  EXPECT_TRUE(window.log().empty()) << "no bad call reached the window";
}

TEST_F(BridgeTest, BrowseRefusesAFileThatIsNoProgramWithTheReason) {
  // The file is written without the right to execute, which is what the expected text complains
  // about.
  window.chosen = dir.write("notes.txt", "x");
  EXPECT_EQ(invoke(R"({"method":"Browse","args":[]})"),
            (Json{{"e", "«notes.txt» не программа: у файла нет права на запуск. Выбери исполняемый файл"}}));
  window.chosen = "";
  EXPECT_EQ(invoke(R"({"method":"Browse","args":[]})"), (Json{{"r", ""}})) << "cancelled is no refusal";
}

TEST_F(BridgeTest, PlatformSaysTheSystemAndWhetherUpdatesExist) {
  EXPECT_EQ(invoke(R"({"method":"Platform","args":[]})"), (Json{{"r", {{"os", "linux"}, {"updates", true}}}}));
  // The fixture leaves updates at its default and expects true; this second App turns it off. It
  // has no window, and its message has no args, so Platform must need neither.
  AppOptions o;
  o.updates = false;
  App off(o);
  Bridge b(off);
  EXPECT_EQ(form(b.Invoke(R"({"method":"Platform"})")), (Json{{"r", {{"os", "linux"}, {"updates", false}}}}));
}

TEST_F(BridgeTest, AThrowingMethodIsAnErrorNotACrash) {
  // The fake throws inside the method, past all of Invoke's checks, so the reply's text has to
  // come from the caught exception.
  window.copyThrows = true;
  auto j = invoke(R"({"method":"Copy","args":["x"]})");
  EXPECT_EQ(j.value("e", ""), "сбой в методе Copy: буфер обмена сломан");
  // The bridge still works afterwards.
  EXPECT_EQ(invoke(R"({"method":"Version","args":[]})")["r"], "2.0.1");
}

// A result may itself describe a failure and still arrive under "r": StopService returns its
// refusal as text, and Call without a service returns a response whose ok is false. Only Browse
// turns a reason into an error reply. Open has nothing to return and gives null.
TEST_F(BridgeTest, MethodsAnswerWithTheirResults) {
  struct Case {
    const char* msg;
    Json want;
  } cases[] = {
      {R"({"method":"Version","args":[]})", "2.0.1"},
      {R"({"method":"Version"})", "2.0.1"},
      {R"({"method":"Relaunched","args":[]})", true},
      {R"({"method":"ServiceState","args":[]})", "не установлена"},
      {R"({"method":"StartService","args":[]})", ""},
      {R"({"method":"StopService","args":[]})", "запрос прав администратора отклонён"},
      {R"({"method":"Fleet","args":[]})", Json::array()},
      {R"({"method":"Processes","args":[]})", Json::parse(R"([{"name":"bash","path":"/usr/bin/bash"}])")},
      {R"({"method":"Copy","args":["диагностика"]})", true},
      {R"({"method":"Browse","args":[]})", ""},
      {R"({"method":"Open","args":["https://tervik.example/"]})", nullptr},
      {R"({"method":"Call","args":[{"op":"status","window":"x"}]})",
       Json::parse(R"({"ok":false,"error":"служба tervik не отвечает"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto j = invoke(c.msg);
    // Must stop the test here: j["r"] on a missing key would insert null, and the Open case, which
    // expects null, would then pass.
    ASSERT_TRUE(j.contains("r")) << j.dump();
    EXPECT_EQ(j["r"], c.want);
  }
  // The whole log is compared, so it also proves that the other calls in the list left no entry in
  // it.
  EXPECT_EQ(window.log(), (std::vector<std::string>{"copy:диагностика", "open:https://tervik.example/"}));
}

TEST_F(BridgeTest, EveryMethodOfTheWindowIsBound) {
  // Each name is bound: too many arguments are refused by its own count, never as an unknown name,
  // and nothing runs.
  const std::vector<std::string> methods = {
      "Call",   "Version",  "Relaunched", "ServiceState", "StartService", "StopService", "Diag", "Fleet",  "Processes",
      "Browse", "Platform", "Copy",       "Open",         "Show",         "Hide",        "Quit", "Restart"};
  for (const auto& m : methods) {
    // Five arguments are more than any entry takes, so the count check refuses before Quit,
    // Restart and the rest can run. The numbers' kind does not matter, since kinds are checked
    // later.
    auto j = invoke(Json{{"method", m}, {"args", Json::array({1, 2, 3, 4, 5})}}.dump());
    EXPECT_THAT(j.value("e", ""), ::testing::StartsWith(m + ": ждёт аргументов ")) << j.dump();
  }
  EXPECT_EQ(invoke(R"({"method":"Exit","args":[]})")["e"], "неизвестный метод \"Exit\"");
  EXPECT_TRUE(window.log().empty());
}

TEST_F(BridgeTest, OverlappingCallsEachGetTheirOwnAnswer) {
  // A service whose "connect" is held until the test lets it go, while "status" calls answer.
  std::mutex mu;
  // The handler uses mu, cv and release by reference, so they are declared before the service and
  // outlive it.
  std::condition_variable cv;
  bool release = false;
  testing::Service svc(dir.file("s.sock"), [&](const ipc::Request& r) {
    ipc::Response out;
    out.OK = true;
    out.Text = r.Op;
    if (r.Op == "connect") {
      std::unique_lock lock(mu);
      // The predicate covers a release that comes before the wait begins. The 10 s limit lets the
      // handler return even if the release never comes, so a failing test ends instead of hanging.
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    return out;
  });
  AppOptions o;
  o.socketPath = dir.file("s.sock");
  App a(o);
  Bridge b(a);
  // Stays null until the held call's thread stores its reply, which is how the test below knows
  // that call is unanswered.
  Json slow;
  std::thread t([&] { slow = form(b.Invoke(R"({"id":1,"method":"Call","args":[{"op":"connect"}]})")); });
  // Sized up front and not grown afterwards, since each thread writes through a reference to its
  // own element.
  std::vector<Json> quick(4);
  std::vector<std::thread> ts;
  for (auto& q : quick)
    ts.emplace_back([&] { q = form(b.Invoke(R"({"id":2,"method":"Call","args":[{"op":"status"}]})")); });
  // These joins finish while "connect" is still held. If calls were answered one at a time, they
  // would wait for it.
  for (auto& x : ts) x.join();
  for (const auto& q : quick) EXPECT_EQ(q["r"]["text"], "status");
  EXPECT_TRUE(slow.is_null()) << "connect still held";
  {
    // Set under the mutex so that the handler cannot miss the wake-up between testing release and
    // going to sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before slow is read again, because the thread writes it.
  t.join();
  EXPECT_EQ(slow["r"]["text"], "connect");
}

}  // namespace
}  // namespace tervik::app
