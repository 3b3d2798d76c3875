#include "client/service/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/service/daemon_testutil.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DaemonEnv;
using testing::DaemonPeer;

// Polls cond for up to a generous limit; true once it holds.
template <class F>
bool eventually(F cond, net::Duration limit = 5s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

State stateOf(Daemon& d) { return DaemonPeer(d).state(); }

core::Profile profile(std::string id, std::string title = "Germany") {
  core::Profile p;
  p.ID = std::move(id);
  p.Name = title + " VLESS";
  p.Title = std::move(title);
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = "198.51.100.7";
  p.Port = 443;
  return p;
}

void storeProfiles(DaemonEnv& env, std::vector<core::Profile> ps) {
  secret s;
  s.Sub = "https://127.0.0.1:1/sub";
  s.Profiles = std::move(ps);
  ASSERT_TRUE((env.store.SaveSecret(s)).ok());
}

// Runs the loop to its end at once: the start-up decision, then the stop steps.
void runOnce(Daemon& d) {
  net::CancelContext ctx = net::Context().WithCancel();
  ctx.cancel();
  d.Run(ctx);
}

TEST(Version, MarkerIsCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tervik-version=1.2.3", "1.2.3"},
      {"tervik-version=", ""},
      {"tervik-versio", "tervik-versio"},
      {"tervik-version=x", "x"},
      {"1.2.3", "1.2.3"},
      {"other-version=1.2.3", "other-version=1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutVersion(c.in), c.out) << c.in;
  EXPECT_THAT(version(), Not(HasSubstr("tervik-version=")));
  EXPECT_FALSE(version().empty());
}

TEST(NewDaemon, SetsUserAgentAndClearsRoutesOfAnEarlierRun) {
  DaemonEnv env;
  state left;
  left.Routes = {{7, "155.133.224.0/19", "10.0.0.1"}, {7, "162.254.192.0/21", "10.0.0.1"}};
  ASSERT_TRUE((env.store.SaveState(left)).ok());
  auto d = env.make();
  EXPECT_EQ(core::UserAgent(), "tervik-windows/" + version());
  EXPECT_THAT(env.network.Lines(),
              ::testing::ElementsAre("RemoveBypass 7 155.133.224.0/19 10.0.0.1",
                                     "RemoveBypass 7 162.254.192.0/21 10.0.0.1"));
  EXPECT_TRUE(env.store.State().Routes.empty());
  EXPECT_THAT(env.logText(), HasSubstr("убираю 2 маршрутов прошлого запуска"));
}

TEST(NewDaemon, DamagedSubscriptionIsLoggedAndStartGoesOn) {
  DaemonEnv env;
  std::ofstream(env.store.path("subscription.bin")) << "not sealed at all";
  auto d = env.make();
  EXPECT_THAT(env.logText(), HasSubstr("подписка не читается: "));
  EXPECT_EQ(d->status().Profiles, 0);
}

struct StartCase {
  const char* name;
  core::Session session;
  bool autoConnect;
  bool profiles;
  bool marker;
  bool connects;
  const char* logLine;  // expected in the log, or nullptr
};

TEST(Run, StartDecision) {
  StartCase cases[] = {
      {"auto connect", {true, false, 0}, true, true, false, true, nullptr},
      {"auto connect off", {true, false, 0}, false, true, false, false, nullptr},
      {"not wanted", {false, false, 0}, true, true, false, false, nullptr},
      {"update marker", {true, false, 1}, false, true, true, true, nullptr},
      {"marker but not wanted", {false, false, 0}, false, true, true, false, nullptr},
      {"unclean end", {true, true, 0}, true, true, false, false,
       "прошлый запуск не снял туннель (сбой или выключение питания): не подключаюсь сам"},
      {"no profiles", {true, false, 0}, true, false, false, false, nullptr},
      {"two failures", {true, false, 2}, true, true, false, false,
       "туннель 2 раз подряд не заработал: при старте не подключаюсь"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonEnv env;
    ASSERT_TRUE((env.store.SaveSession(c.session)).ok());
    core::Settings s = core::DefaultSettings();
    s.AutoConnect = c.autoConnect;
    ASSERT_TRUE((env.store.SaveSettings(s)).ok());
    if (c.profiles) storeProfiles(env, {profile("a1b2c3d4e5")});
    if (c.marker) {
      std::filesystem::create_directories(env.store.path("update"));
      std::ofstream(env.store.path("update/resume")).flush();
    }
    auto d = env.make();
    runOnce(*d);
    EXPECT_EQ(stateOf(*d) != State::Off, c.connects) << StateWord(stateOf(*d));
    EXPECT_FALSE(std::filesystem::exists(env.store.path("update/resume")));
    if (c.logLine) {
      EXPECT_THAT(env.logText(), HasSubstr(c.logLine));
    } else {
      EXPECT_THAT(env.logText(), Not(HasSubstr("не подключаюсь")));
    }
    // The stored intent now matches the daemon's, and no engine is left running.
    core::Session after = env.store.Session();
    EXPECT_EQ(after.Want, c.connects);
    EXPECT_FALSE(after.Running);
  }
}

TEST(Run, StopsPromptlyOnCancelAndTakesTheTunnelDown) {
  DaemonEnv env;
  auto d = env.make();
  std::vector<sysnet::Added> routes = {{7, "155.133.224.0/19", "10.0.0.1"}};
  state st;
  st.Routes = routes;
  ASSERT_TRUE((env.store.SaveState(st)).ok());
  DaemonPeer peer(*d);
  peer.setWant(true);
  peer.force(State::On);
  peer.setRoutes(routes);
  peer.setNextTry(Clock::now() + 1h);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  ASSERT_TRUE(eventually([&] { return env.network.Watching(); }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

  EXPECT_THAT(env.network.Lines(), ::testing::Contains("RemoveBypass 7 155.133.224.0/19 10.0.0.1"));
  EXPECT_FALSE(env.network.Watching());
  EXPECT_EQ(env.dir.read("data/state.json"), "{\"routes\":null}");
  core::Session s = env.store.Session();
  EXPECT_TRUE(s.Want);  // a stop keeps the wish for the next start
  EXPECT_FALSE(s.Running);
}

TEST(Run, TicksStartThePeriodicJobsOnTheirIntervals) {
  DaemonEnv env;
  env.timings.sub = 40ms;
  env.timings.valve = 40ms;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setNextTry(Clock::now() + 1h);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  // The update check and the report upload start on the first tick (their clocks start at zero).
  ASSERT_TRUE(eventually([&] { return peer.reportAt().has_value(); }));
  Moment firstReport = peer.reportAt();
  Moment firstSub, firstValve;
  ASSERT_TRUE(eventually([&] {
    firstSub = peer.lastSub();
    firstValve = peer.relaysAt();
    return firstSub && firstValve;
  }));
  // Both lists come again once their span has passed; the hourly report does not.
  EXPECT_TRUE(eventually([&] { return peer.lastSub() > firstSub && peer.relaysAt() > firstValve; }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(peer.updateAt());
  EXPECT_EQ(peer.reportAt(), firstReport);
}

TEST(Run, NetworkWatchFailureIsLogged) {
  DaemonEnv env;
  env.network.FailWatch(net::Error::New("нет netlink"));
  auto d = env.make();
  runOnce(*d);
  EXPECT_THAT(env.logText(), HasSubstr("не слежу за сетью: нет netlink"));
}

TEST(Run, RetryWaitsForNextTry) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setWant(true);
  peer.setNextTry(Clock::now() + 1h);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  // Many ticks pass; the retry is not due.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stateOf(*d), State::Off);
  peer.setNextTry(Clock::now());
  EXPECT_TRUE(eventually([&] { return stateOf(*d) != State::Off; }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Run, NetworkChangeReconnectsOnlyWhenWanted) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setNextTry(Clock::now() + 1h);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  ASSERT_TRUE(eventually([&] { return env.network.Watching(); }));

  for (Event e : {Event::Network, Event::Rebuild, Event::Resume}) d->event(e);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stateOf(*d), State::Off);
  EXPECT_THAT(env.logText(), Not(HasSubstr("переподключаюсь")));

  peer.setWant(true);
  ASSERT_TRUE(env.network.TriggerChange());
  EXPECT_TRUE(eventually([&] { return stateOf(*d) != State::Off; }));
  EXPECT_THAT(env.logText(), HasSubstr("сеть сменилась: переподключаюсь"));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Events, ResumeWaitsBeforeReconnectingAndAStopCutsTheWaitShort) {
  {
    DaemonEnv env;
    env.timings.resumeDelay = 1h;
    auto d = env.make();
    DaemonPeer peer(*d);
    peer.setWant(true);
    peer.setNextTry(Clock::now() + 1h);
    d->event(Event::Resume);
    net::CancelContext ctx = net::Context().WithCancel();
    auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
    ASSERT_TRUE(eventually([&] { return env.logText().find("после сна") != std::string::npos; }));
    ctx.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stateOf(*d), State::Off) << "no connect after the stop";
  }
  {
    DaemonEnv env;
    env.timings.resumeDelay = 20ms;
    auto d = env.make();
    DaemonPeer peer(*d);
    peer.setWant(true);
    peer.setNextTry(Clock::now() + 1h);
    d->event(Event::Resume);
    net::CancelContext ctx = net::Context().WithCancel();
    auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
    EXPECT_TRUE(eventually([&] { return stateOf(*d) != State::Off; }));
    EXPECT_THAT(env.logText(), HasSubstr("после сна: переподключаюсь"));
    ctx.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

TEST(Events, SuspendTakesTheTunnelDownAndKeepsTheWish) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setWant(true);
  peer.force(State::On);
  peer.setRoutes({{3, "155.133.224.0/19", "192.168.1.1"}});
  peer.setNextTry(Clock::now() + 1h);
  d->event(Event::Suspend);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  EXPECT_TRUE(eventually([&] { return stateOf(*d) == State::Off; }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(env.network.Lines(), ::testing::Contains("RemoveBypass 3 155.133.224.0/19 192.168.1.1"));
  EXPECT_THAT(env.logText(), HasSubstr("сон: снимаю туннель"));
  EXPECT_TRUE(env.store.Session().Want);
}

TEST(Events, QueueHoldsEightAndDropsTheRest) {
  DaemonEnv env;
  auto d = env.make();
  for (int i = 0; i < 9; ++i) d->event(Event::Network);
  EXPECT_EQ(d->pendingEvents(), 8u);
}

TEST(CrashGuard, CrashInAJobIsLoggedAndSwallowed) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.safe("connect", [] { throw std::runtime_error("сломалось"); });
  std::promise<void> ran;
  peer.goSafe("sub", [&] {
    ran.set_value();
    throw std::logic_error("и тут");
  });
  ran.get_future().wait();
  d.reset();  // waits for the job
  std::string log = env.logText();
  EXPECT_THAT(log, HasSubstr("сбой в connect: сломалось\n"));
  EXPECT_THAT(log, HasSubstr("сбой в sub: и тут\n"));
}

TEST(State, SetStateMovesSinceOnlyOnChange) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  EXPECT_FALSE(peer.since());
  peer.setState(State::Connecting, "");
  peer.setState(State::Error, "нет подписки");
  ASSERT_TRUE(peer.since());
  auto first = *peer.since();
  std::this_thread::sleep_for(2ms);
  peer.setState(State::Error, "другая причина");
  EXPECT_EQ(*peer.since(), first);
  EXPECT_EQ(peer.lastErr(), "другая причина");
  peer.setState(State::Off, "");
  EXPECT_NE(*peer.since(), first);
  EXPECT_EQ(peer.lastErr(), "");
  EXPECT_THAT(env.logText(), Not(HasSubstr("неожиданный переход")));
}

TEST(State, TunnelChanged) {
  core::Settings base = core::DefaultSettings();
  struct Case {
    const char* name;
    void (*change)(core::Settings&);
    bool changed;
  } cases[] = {
      {"nothing", [](core::Settings&) {}, false},
      {"autoConnect", [](core::Settings& s) { s.AutoConnect = !s.AutoConnect; }, false},
      {"autoUpdate", [](core::Settings& s) { s.AutoUpdate = !s.AutoUpdate; }, false},
      {"both switches",
       [](core::Settings& s) {
         s.AutoConnect = !s.AutoConnect;
         s.AutoUpdate = !s.AutoUpdate;
       },
       false},
      {"selected", [](core::Settings& s) { s.Selected = "a1b2c3d4e5"; }, true},
      {"mode", [](core::Settings& s) { s.Mode = "only"; }, true},
      {"apps", [](core::Settings& s) { s.Apps.push_back("telegram"); }, true},
      {"presets", [](core::Settings& s) { s.Presets.clear(); }, true},
      {"valveDirect", [](core::Settings& s) { s.ValveDirect = !s.ValveDirect; }, true},
      {"ruDirect", [](core::Settings& s) { s.RuDirect = !s.RuDirect; }, true},
      {"dnsGuard", [](core::Settings& s) { s.DNSGuard = !s.DNSGuard; }, true},
      {"rev", [](core::Settings& s) { s.Rev = 2; }, true},
  };
  for (const auto& c : cases) {
    core::Settings n = base;
    c.change(n);
    EXPECT_EQ(Daemon::tunnelChanged(base, n), c.changed) << c.name;
    EXPECT_EQ(Daemon::tunnelChanged(n, base), c.changed) << c.name;
  }
}

TEST(State, SaveSessionKeepsFailsAndReportsWriteErrors) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setWant(true);
  peer.setFails(1);
  peer.saveSession();
  EXPECT_EQ(env.dir.read("data/session.json"), "{\"want\":true,\"running\":false,\"fails\":1}");

  // A directory where the file should be makes the save fail.
  std::filesystem::remove(env.store.path("session.json"));
  std::filesystem::create_directories(env.store.path("session.json"));
  peer.saveSession();
  EXPECT_THAT(env.logText(), HasSubstr("session.json: "));
}

}  // namespace
}  // namespace tervik::service
