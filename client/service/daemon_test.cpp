#include "client/service/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/net/testing/poll.h"
#include "client/service/daemon_testutil.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::HasSubstr;
using ::testing::Not;

State stateOf(Daemon& d) { return DaemonPeer(d).state(); }

core::Profile profile(std::string id, std::string title = "Germany") {
  core::Profile p;
  p.ID = std::move(id);
  // Built before the next line moves title away; swapped, the name would lose its title.
  p.Name = title + " VLESS";
  p.Title = std::move(title);
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = "198.51.100.7";
  p.Port = 443;
  return p;
}

// Called before make(), so that the daemon finds the profiles at start. The address points at
// loopback, so a refresh of it stays on this machine.
void storeProfiles(DaemonEnv& env, std::vector<core::Profile> ps) {
  secret s;
  s.Sub = "https://127.0.0.1:1/sub";
  s.Profiles = std::move(ps);
  // A failed ASSERT in a helper marks the test as failed but returns only from the helper; the
  // caller goes on.
  ASSERT_TRUE((env.store.SaveSecret(s)).ok());
}

// Runs the loop to its end at once: the start-up decision, then the stop steps.
void runOnce(Daemon& d) {
  net::CancelContext ctx = net::Context().WithCancel();
  // Declared after ctx and so destroyed before it: the future's destructor waits for the thread,
  // which still uses ctx.
  auto done = std::async(std::launch::async, [&] { d.Run(ctx); });
  // The first tick's report job comes after the start-up decision and its connect.
  ASSERT_TRUE(net::testing::Eventually([&] { return DaemonPeer(d).reportAt().has_value(); }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Version, MarkerIsCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"tervik-version=1.2.3", "1.2.3"}, {"tervik-version=", ""}, {"tervik-versio", "tervik-versio"},
      {"tervik-version=x", "x"},         {"1.2.3", "1.2.3"},      {"other-version=1.2.3", "other-version=1.2.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutVersion(c.in), c.out) << c.in;
  EXPECT_THAT(version(), Not(HasSubstr("tervik-version=")));
  EXPECT_FALSE(version().empty());
}

// make() itself does the cleaning, before any Run(). ElementsAre pins the full list of calls and
// their order: both stored routes first, then the DNS guard. The stored list must be empty
// afterwards, or the next start would remove the same routes again.
TEST(NewDaemon, SetsUserAgentAndClearsRoutesOfAnEarlierRun) {
  DaemonEnv env;
  state left;
  left.Routes = {{7, "155.133.224.0/19", "10.0.0.1"}, {7, "162.254.192.0/21", "10.0.0.1"}};
  ASSERT_TRUE((env.store.SaveState(left)).ok());
  auto d = env.make();
  EXPECT_EQ(core::UserAgent(), "tervik-windows/" + version());
  EXPECT_THAT(env.network.Lines(),
              ::testing::ElementsAre("RemoveBypass 7 155.133.224.0/19 10.0.0.1",
                                     "RemoveBypass 7 162.254.192.0/21 10.0.0.1", "RemoveDNSGuard"));
  EXPECT_TRUE(env.store.State().Routes.empty());
  EXPECT_THAT(env.logText(), HasSubstr("убираю 2 маршрутов прошлого запуска"));
}

// A run killed while on left the tunnel's routes and its rp_filter change; the record takes them back.
TEST(NewDaemon, TakesBackTheTunnelRoutesOfAKilledRun) {
  DaemonEnv env;
  env.network.SetRPFilter("eth0", 1);
  auto left =
      env.network.AddTunnelRoutes(net::Context(), {"tervik", "eth0", false}, {}, [&](const sysnet::TunnelRecord& rec) {
        state st;
        st.Routes = {{7, "155.133.224.0/19", "10.0.0.1"}};
        st.Tunnel = rec;
        return env.store.SaveState(st);
      });
  ASSERT_TRUE(left.err.ok());
  ASSERT_FALSE(env.network.TunnelRoutes().empty());
  env.network.ClearLines();

  auto d = env.make();
  EXPECT_THAT(
      env.network.Lines(),
      ::testing::ElementsAre("RemoveBypass 7 155.133.224.0/19 10.0.0.1", "RemoveTunnelRoutes",
                             "RemoveTunnelRoute tervik 0.0.0.0/1", "RemoveTunnelRoute tervik 128.0.0.0/1",
                             "UnblockRoute ::/1", "UnblockRoute 8000::/1", "SetRPFilter eth0 1", "RemoveDNSGuard"));
  EXPECT_TRUE(env.network.TunnelRoutes().empty());
  EXPECT_TRUE(env.network.Blocked().empty());
  EXPECT_EQ(env.network.RPFilter("eth0"), 1);
  EXPECT_EQ(env.store.State(), state{});
  EXPECT_THAT(env.logText(), HasSubstr("убираю маршруты туннеля прошлого запуска"));
}

// A run killed while on left the system's resolver pointed into the tunnel: the record puts it back.
TEST(NewDaemon, PutsBackTheResolverOfAKilledRun) {
  DaemonEnv env;
  auto left = env.network.PointResolver({"tervik", "172.19.0.2", nullptr}, {}, [&](const sysnet::ResolverRecord& r) {
    state st;
    st.Tunnel.Resolver = r;
    return env.store.SaveState(st);
  });
  ASSERT_TRUE(left.err.ok());
  ASSERT_EQ(env.network.Resolver(), "tervik 172.19.0.2");

  auto d = env.make();
  EXPECT_EQ(env.network.Resolver(), "");
  EXPECT_EQ(env.store.State(), state{});
}

TEST(NewDaemon, DamagedSubscriptionIsLoggedAndStartGoesOn) {
  DaemonEnv env;
  // Plain text in place of the stored secret makes the read fail; the daemon must then start with
  // no profiles and not give up.
  std::ofstream(env.store.path("subscription.bin")) << "not sealed at all";
  auto d = env.make();
  EXPECT_THAT(env.logText(), HasSubstr("подписка не читается: "));
  EXPECT_EQ(d->status().Profiles, 0);
}

// One row of the start table: what is on disk before the start, and whether the daemon should then
// try to connect.
struct StartCase {
  const char* name;
  // Filled in the order Want, Running, Fails: {true, true, 0} is a tunnel that was wanted and
  // still marked as running when the last run ended.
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
      {"unclean end",
       {true, true, 0},
       true,
       true,
       false,
       false,
       "прошлый запуск не снял туннель (сбой или выключение питания): не подключаюсь сам"},
      {"no profiles", {true, false, 0}, true, false, false, false, nullptr},
      {"two failures",
       {true, false, 2},
       true,
       true,
       false,
       false,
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
  // Saved after make(), which would otherwise take these routes for leftovers of an earlier run,
  // remove them and empty the file before the test begins.
  ASSERT_TRUE((env.store.SaveState(st)).ok());
  DaemonPeer peer(*d);
  peer.setWant(true);
  peer.force(State::On);
  peer.setRoutes(routes);
  // An hour ahead, so the loop's own retry cannot step in while the test runs.
  peer.setNextTry(Clock::now() + 1h);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  // The network watch is up only once Run() is under way, so the cancel below hits a working loop.
  ASSERT_TRUE(net::testing::Eventually([&] { return env.network.Watching(); }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);

  EXPECT_THAT(env.network.Lines(), ::testing::Contains("RemoveBypass 7 155.133.224.0/19 10.0.0.1"));
  EXPECT_FALSE(env.network.Watching());
  // An empty route list is written as null, not as []. The comparison is exact, so a change of the
  // stored format shows up here.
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
  // The start's own report is sent at once as well, on a job of its own that may come before or
  // after the tick's: the clock is read once every job of the start has ended.
  Moment firstReport, firstSub, firstValve;
  ASSERT_TRUE(net::testing::Eventually([&] {
    firstSub = peer.lastSub();
    firstValve = peer.relaysAt();
    firstReport = peer.reportAt();
    return firstSub && firstValve && firstReport && peer.jobs() == 0;
  }));
  // Both lists come again once their span has passed; the hourly report does not.
  EXPECT_TRUE(net::testing::Eventually([&] { return peer.lastSub() > firstSub && peer.relaysAt() > firstValve; }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(peer.updateAt());
  EXPECT_EQ(peer.reportAt(), firstReport);
}

// The loop works without a network watch: runOnce passes only if the first tick still comes after
// the failure, and the log gives the reason.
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
  EXPECT_TRUE(net::testing::Never([&] { return stateOf(*d) != State::Off; }, 100ms));
  peer.setNextTry(Clock::now());
  EXPECT_TRUE(net::testing::Eventually([&] { return stateOf(*d) != State::Off; }));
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
  ASSERT_TRUE(net::testing::Eventually([&] { return env.network.Watching(); }));

  for (Event e : {Event::Network, Event::Rebuild, Event::Resume}) d->event(e);
  EXPECT_TRUE(net::testing::Never([&] { return stateOf(*d) != State::Off; }, 100ms));
  EXPECT_THAT(env.logText(), Not(HasSubstr("переподключаюсь")));

  peer.setWant(true);
  ASSERT_TRUE(env.network.TriggerChange());
  EXPECT_TRUE(net::testing::Eventually([&] { return stateOf(*d) != State::Off; }));
  EXPECT_THAT(env.logText(), HasSubstr("сеть сменилась: переподключаюсь"));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST(Events, ResumeWaitsBeforeReconnectingAndAStopCutsTheWaitShort) {
  {
    DaemonEnv env;
    // Much longer than the 5 s bound below, so the test passes only if the cancel interrupts the
    // wait.
    env.timings.resumeDelay = 1h;
    auto d = env.make();
    DaemonPeer peer(*d);
    peer.setWant(true);
    peer.setNextTry(Clock::now() + 1h);
    // Queued before Run() starts; the event stays in the queue until the loop takes it.
    d->event(Event::Resume);
    net::CancelContext ctx = net::Context().WithCancel();
    auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
    // The line is logged before the wait begins, so once it shows up the loop is in the long wait
    // or about to enter it.
    ASSERT_TRUE(net::testing::Eventually([&] { return env.logText().find("после сна") != std::string::npos; }));
    ctx.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stateOf(*d), State::Off) << "no connect after the stop";
  }
  {
    DaemonEnv env;
    // The same path with a wait short enough to run out: this time the connect must follow.
    env.timings.resumeDelay = 20ms;
    auto d = env.make();
    DaemonPeer peer(*d);
    peer.setWant(true);
    peer.setNextTry(Clock::now() + 1h);
    d->event(Event::Resume);
    net::CancelContext ctx = net::Context().WithCancel();
    auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
    EXPECT_TRUE(net::testing::Eventually([&] { return stateOf(*d) != State::Off; }));
    EXPECT_THAT(env.logText(), HasSubstr("после сна: переподключаюсь"));
    ctx.cancel();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

TEST(Events, ADisconnectDuringTheWaitAfterAWakeUpSkipsTheConnect) {
  DaemonEnv env;
  env.timings.resumeDelay = 300ms;
  auto d = env.make();
  DaemonPeer peer(*d);
  std::atomic<int> connects{0};
  peer.setConnectSteps([&](const net::Context&) {
    ++connects;
    return net::Error::New("нет сети");
  });
  peer.setWant(true);
  peer.setNextTry(Clock::now() + 1h);
  d->event(Event::Resume);
  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { d->Run(ctx); });
  ASSERT_TRUE(
      net::testing::Eventually([&] { return env.logText().find("после сна: переподключаюсь") != std::string::npos; }));
  ipc::Request req;
  req.Op = "disconnect";
  EXPECT_TRUE(d->Handle(req).OK);
  EXPECT_TRUE(net::testing::Never([&] { return connects.load() != 0; }, 600ms));  // past the wait
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(stateOf(*d), State::Off);
}

// Going to sleep removes the routes like a disconnect does, but the stored wish stays true, which
// is what lets a later wake-up connect again.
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
  EXPECT_TRUE(net::testing::Eventually([&] { return stateOf(*d) == State::Off; }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_THAT(env.network.Lines(), ::testing::Contains("RemoveBypass 3 155.133.224.0/19 192.168.1.1"));
  EXPECT_THAT(env.logText(), HasSubstr("сон: снимаю туннель"));
  EXPECT_TRUE(env.store.Session().Want);
}

// Run() is not started, so nothing empties the queue. The ninth event is dropped: event() neither
// blocks its caller nor lets the queue grow.
TEST(Events, QueueHoldsEightAndDropsTheRest) {
  DaemonEnv env;
  auto d = env.make();
  for (int i = 0; i < 9; ++i) d->event(Event::Network);
  EXPECT_EQ(d->pendingEvents(), 8u);
}

TEST(Events, WordsAreReadAtTheBoundaryAndUnknownOnesLogged) {
  struct Case {
    const char* word;
    std::optional<Event> event;
  } cases[] = {
      {"network", Event::Network}, {"resume", Event::Resume}, {"suspend", Event::Suspend}, {"rebuild", Event::Rebuild},
      {"Network", std::nullopt},   {"", std::nullopt},        {"reboot", std::nullopt},    {"network\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseEvent(c.word), c.event) << c.word;
    if (c.event) {
      EXPECT_EQ(EventWord(*c.event), c.word);
    }
  }

  DaemonEnv env;
  auto d = env.make();
  d->event("reboot");
  d->event("Suspend");
  EXPECT_EQ(d->pendingEvents(), 0u);
  EXPECT_THAT(env.logText(), HasSubstr("неизвестное событие \"reboot\""));
  EXPECT_THAT(env.logText(), HasSubstr("неизвестное событие \"Suspend\""));
  d->event("resume");
  EXPECT_EQ(d->pendingEvents(), 1u);
}

// These words go out in the answer to a client's request, so changing one changes what clients
// read.
TEST(State, WordsOfTheStatusAnswer) {
  EXPECT_EQ(StateWord(State::Off), "off");
  EXPECT_EQ(StateWord(State::Connecting), "connecting");
  EXPECT_EQ(StateWord(State::On), "on");
  EXPECT_EQ(StateWord(State::Error), "error");
}

// The table is enforced: an event it refuses in the state as it stands changes nothing and runs
// none of its steps; an admitted one applies its whole consequence.
TEST(State, TheTableRefusesWhatItDoesNotList) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setWant(true);
  peer.setFails(1);
  struct Case {
    State in;
    TunnelEvent event;
  } refused[] = {
      {State::Off, TunnelEvent::GiveUp},        {State::Error, TunnelEvent::GiveUp},
      {State::Connecting, TunnelEvent::GiveUp}, {State::Off, TunnelEvent::Connected},
      {State::Error, TunnelEvent::Connected},   {State::On, TunnelEvent::WentDirect},
      {State::Off, TunnelEvent::StepFailed},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(TunnelEventName(c.event)) + " in " + std::string(StateWord(c.in)));
    peer.setState(c.in, "как было");
    bool ran = false;
    EXPECT_FALSE(peer.enter(c.event, "не то", [&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(peer.state(), c.in);
    EXPECT_EQ(peer.lastErr(), "как было");
    EXPECT_TRUE(peer.want());
    EXPECT_EQ(peer.fails(), 1);
  }
  EXPECT_THAT(env.logText(), HasSubstr("событие give up в состоянии off отклонено"));
  EXPECT_EQ(env.store.Reports(), "");

  peer.setState(State::On, "");
  bool ran = false;
  EXPECT_TRUE(peer.enter(TunnelEvent::GiveUp, kGiveUpText, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(peer.state(), State::Error);
  EXPECT_EQ(peer.lastErr(), kGiveUpText);
  EXPECT_FALSE(peer.want());
  EXPECT_EQ(peer.fails(), 2);
  std::string queued = env.store.Reports();
  EXPECT_THAT(queued, HasSubstr("\"kind\":\"fail\""));
  EXPECT_THAT(queued, HasSubstr(kGiveUpText));
  EXPECT_EQ(std::count(queued.begin(), queued.end(), '\n'), 1) << queued;
}

// How a connect in progress is ended: the user's "disconnect", the machine going to sleep, the
// service stopping. Each must end a connect that would otherwise run for a long time, and the
// connect must take down what it had put in place.
TEST(Connect, ACancelledConnectEndsPromptlyAndTakesDownWhatItStarted) {
  // Bare: the connect's own cancel, with nobody else tearing down after it.
  enum class How { Bare, Disconnect, Suspend, Stop };
  for (How how : {How::Bare, How::Disconnect, How::Suspend, How::Stop}) {
    SCOPED_TRACE(static_cast<int>(how));
    DaemonEnv env;
    auto d = env.make();
    DaemonPeer peer(*d);
    std::atomic<bool> started{false}, sawCancel{false};
    std::atomic<int> calls{0};
    peer.setConnectSteps([&](const net::Context& ctx) {
      // Later connects (the loop retries a wanted tunnel) fail at once.
      if (calls++ > 0) return net::Error::New("нет сети");
      peer.addRoutes({"155.133.224.0/19", "162.254.192.0/21"});
      started = true;
      // Stands for a long verification: ends only when the connect is cancelled.
      if (ctx.sleep(30s)) return net::Error::New("не отменён");
      sawCancel = true;
      return ctx.err();
    });

    net::CancelContext ctx = net::Context().WithCancel();
    std::future<void> loop;
    std::future<ipc::Response> command;
    std::future<net::Error> bare;
    if (how == How::Bare) {
      bare = std::async(std::launch::async, [&] { return peer.connect(); });
    } else if (how == How::Disconnect) {
      ipc::Request req;
      req.Op = "connect";
      command = std::async(std::launch::async, [&, req] { return d->Handle(req); });
    } else {
      // The loop's own retry starts the connect, so the loop itself is busy with it.
      peer.setWant(true);
      peer.setNextTry(Clock::now());
      loop = std::async(std::launch::async, [&] { d->Run(ctx); });
    }
    ASSERT_TRUE(net::testing::Eventually([&] { return started.load(); }));
    EXPECT_EQ(peer.state(), State::Connecting);
    ASSERT_EQ(env.network.Installed().size(), 2u);

    if (how == How::Bare) {
      peer.cancelConnect();
      ASSERT_EQ(bare.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(bare.get().Is(net::ErrCanceled()));
      EXPECT_EQ(peer.state(), State::Connecting) << "the canceller sets the state";
    } else if (how == How::Disconnect) {
      ipc::Request req;
      req.Op = "disconnect";
      auto off = std::async(std::launch::async, [&, req] { return d->Handle(req); });
      // Far below the step's 30 s: the answer did not wait for the connect to run out.
      ASSERT_EQ(off.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(off.get().Status->State, "off");
      ASSERT_EQ(command.wait_for(5s), std::future_status::ready);
      EXPECT_FALSE(peer.want());
      EXPECT_FALSE(env.store.Session().Want);
    } else if (how == How::Suspend) {
      d->event(Event::Suspend);
      EXPECT_TRUE(net::testing::Eventually([&] { return sawCancel.load(); }));
      EXPECT_TRUE(
          net::testing::Eventually([&] { return env.logText().find("сон: снимаю туннель") != std::string::npos; }));
      EXPECT_TRUE(peer.want()) << "a suspend keeps the wish";
      ctx.cancel();
      ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    } else {
      ctx.cancel();
      ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(env.store.Session().Want) << "a stop keeps the wish";
    }
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(peer.connecting());
    EXPECT_TRUE(env.network.Installed().empty());
    EXPECT_TRUE(peer.routes().empty());
    EXPECT_EQ(env.dir.read("data/state.json"), "{\"routes\":null}");
  }
}

TEST(Connect, ADisconnectWhileAConnectWaitsForWorkEndsThatConnectToo) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  std::atomic<int> steps{0};
  std::atomic<bool> cancelledOnEntry{false};
  std::mutex gate;
  std::unique_lock hold(gate);
  peer.setConnectSteps([&](const net::Context& ctx) {
    if (steps++ == 0) {
      // The first connect holds `work` until the test lets it go.
      std::lock_guard wait(gate);
      return net::Error::New("первый");
    }
    cancelledOnEntry = ctx.done();
    return ctx.err();
  });
  auto first = std::async(std::launch::async, [&] { return peer.connect(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return steps.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return peer.connect(); });
  // The second one now waits for `work`; a disconnect counts for it as well. Its wait cannot be
  // seen from here: the pause makes that order likely, and the checks below hold for either order.
  std::this_thread::sleep_for(20ms);
  ipc::Request req;
  req.Op = "disconnect";
  auto off = std::async(std::launch::async, [&] { return d->Handle(req); });
  ASSERT_TRUE(net::testing::Eventually([&] { return !peer.want(); }));
  std::this_thread::sleep_for(20ms);  // likely, as above: the disconnect waiting for `work` too
  hold.unlock();
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(off.wait_for(5s), std::future_status::ready);
  // Whichever took `work` first, the second connect never ran its steps uncancelled.
  EXPECT_TRUE(steps.load() == 1 || cancelledOnEntry.load());
  EXPECT_EQ(peer.state(), State::Off);
}

// A known ID gives title and protocol, "Германия · VLESS"; an unknown one falls back to the ID
// itself, so a log line can still be traced to a profile.
TEST(Names, ProfileNameAndSickMarks) {
  DaemonEnv env;
  storeProfiles(env, {profile("a1b2c3d4e5", "Германия")});
  auto d = env.make();
  DaemonPeer peer(*d);
  EXPECT_EQ(peer.profileName("a1b2c3d4e5"), "Германия · VLESS");
  EXPECT_EQ(peer.profileName("ffffffffff"), "профиль ffffffffff");

  // Read before markSick, which takes its own time later, so the end of the mark cannot come
  // earlier than this plus 10 minutes.
  TimePoint before = Clock::now();
  // The error text carries a complete profile link. The log may name the profile but must not show
  // the secret part of the link.
  peer.markSick("a1b2c3d4e5", net::Error::New("нет ответа от vless://secret-uuid@198.51.100.7:443"));
  auto until = peer.sickUntil("a1b2c3d4e5");
  ASSERT_TRUE(until.has_value());
  EXPECT_GE(*until, before + 10min);
  std::string log = env.logText();
  EXPECT_THAT(log, HasSubstr("Германия · VLESS не пропускает трафик ("));
  EXPECT_THAT(log, HasSubstr("): убираю из «Авто» на 10m0s"));
  EXPECT_THAT(log, Not(HasSubstr("secret-uuid")));
}

// A crash in a job must not end the service: safe() catches it on the caller's thread and goSafe()
// in a job of its own. Both write the job's name and the cause to the log.
TEST(CrashGuard, CrashInAJobIsLoggedAndSwallowed) {
  DaemonEnv env;
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.safe("connect", [] { throw std::runtime_error("сломалось"); });
  // The process-wide guard's details, in the daemon's own log: a thrown value that is not an
  // exception names its type.
  peer.safe("health", [] { throw 5; });
  // Shows only that the job has begun. Its crash line is written after the throw, so the log is
  // read only once d.reset() has waited for the job to end.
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
  EXPECT_THAT(log, HasSubstr("сбой в health: исключение типа int\n"));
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
  ASSERT_TRUE(net::testing::Eventually([&] { return std::chrono::system_clock::now() > first; }));
  peer.setState(State::Error, "другая причина");
  EXPECT_EQ(*peer.since(), first);
  EXPECT_EQ(peer.lastErr(), "другая причина");
  peer.setState(State::Off, "");
  EXPECT_NE(*peer.since(), first);
  EXPECT_EQ(peer.lastErr(), "");
  EXPECT_THAT(env.logText(), Not(HasSubstr("неожиданный переход")));
}

// Tells which settings need the tunnel rebuilt. AutoConnect and AutoUpdate do not, alone or
// together; each of the other settings listed here does.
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
    // A fresh copy for each row, so one row's change does not carry over into the next.
    core::Settings n = base;
    c.change(n);
    EXPECT_EQ(Daemon::tunnelChanged(base, n), c.changed) << c.name;
    // The answer must not depend on which side holds the old settings.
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
  // The exact text pins the field names and their order, and shows that the failure count is saved
  // along with the wish.
  EXPECT_EQ(env.dir.read("data/session.json"), "{\"want\":true,\"running\":false,\"fails\":1}");

  // A directory where the file should be makes the save fail.
  std::filesystem::remove(env.store.path("session.json"));
  // Possible only after the file of that name has been removed above, as a directory cannot be
  // created over a file.
  std::filesystem::create_directories(env.store.path("session.json"));
  // The failed write is reported in the log, and the call still returns normally to its caller.
  peer.saveSession();
  EXPECT_THAT(env.logText(), HasSubstr("session.json: "));
}

}  // namespace
}  // namespace tervik::service
