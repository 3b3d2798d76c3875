// The health watch over a loopback probe stand-in (HTTPS with the test CA, the tunnel's DNS address
// at a DNS stand-in), the fake network layer and a stand-in or real engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "client/engine/engine_testutil.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/testca.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace et = tervik::engine::testing;

constexpr char kProbeHost[] = "probe.tervik.test";

// A function-local static, so the CA is made once, on first use, and every ProbeStandIn shares it;
// the server's certificate and the CA file given to the daemon therefore belong together.
const net::testing::TestCA& ProbeCA() {
  static net::testing::TestCA ca({kProbeHost, "127.0.0.1"});
  return ca;
}

// The connectivity check as the tunnel would see it: the probe host known only to the tunnel's DNS
// stand-in, answering with a status the test sets.
struct ProbeStandIn {
  // While held, an answer waits until release (at most 20 s). Declared first: the server's
  // threads use them until it has stopped.
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  // Atomic because the test's thread sets it while the server's threads read it.
  std::atomic<int> status{204};
  std::atomic<int> hits{0};
  net::testing::HttpsServer https{ProbeCA()};
  net::testing::DnsStandIn dns{{{kProbeHost, {"127.0.0.1"}}}};

  ProbeStandIn() {
    https.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait, so a test that holds the answer can see that the request has
      // arrived.
      ++hits;
      {
        std::unique_lock l(m);
        cv.wait_for(l, 20s, [&] { return !held; });
      }
      // Read after the wait: a held request is answered with the status in force at its release,
      // not the one at its arrival.
      res.status = status;
    });
    https.start();
  }
  // Lets a handler still waiting go on before the members are destroyed; otherwise stopping the
  // server could take until the 20 s limit.
  ~ProbeStandIn() { hold(false); }
  void hold(bool on) {
    std::lock_guard l(m);
    held = on;
    cv.notify_all();
  }
  // Meant for DaemonEnv::adjust, which gets the Deps a daemon is made from. The port is read here,
  // after the constructor has started the server.
  void pointAt(Deps& d) {
    d.endpoints.connectivityHTTPS =
        "https://" + std::string(kProbeHost) + ":" + std::to_string(https.port()) + "/generate_204";
    d.endpoints.tunnelDNS = dns.address();
    d.engine.extraCAFile = ProbeCA().caFile();
  }
};

// The title is kept apart from the name on purpose: the log lines expected below say "Germany ·
// VLESS", not the name "Germany VLESS". The host is from a range reserved for documentation, and
// no engine in these tests is configured with it.
core::Profile profile(std::string id, std::string title) {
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

// A running stand-in engine: health only needs an instance to be there.
std::shared_ptr<engine::Core> fakeCore() {
  engine::StartOptions o;
  o.launcher = et::Fake("serve");
  auto c = engine::Core::Start(net::Context(), et::Config({et::Freedom("p1")}), {"p1"}, o);
  // Thrown rather than asserted: gtest's ASSERT macros return without a value, so they can't be
  // used in a function that returns one.
  if (!c.ok()) throw std::runtime_error(c.error().text());
  return *c;
}

// What health reads from here is Target, the outbound tag it passes to Ping. PickID stays "id1"
// even for target "p2"; the profile in use is the one given to setCore.
core::Built builtFor(const std::string& target) {
  core::Built b;
  b.Target = target;
  b.Tags = {{"id1", "p1"}, {"id2", "p2"}};
  b.PickID = "id1";
  return b;
}

// Most tests here call health() directly and run no loop, so an ordered rebuild is not carried
// out: it stays queued, and pendingEvents() counts it. The probe is declared before the daemon and
// so outlives it, which the reference captured in adjust needs.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.adjust = [this](Deps& d) { probe.pointAt(d); };
    d = env.make();
    peer = std::make_unique<DaemonPeer>(*d);
    peer->setProfiles({profile("id1", "Germany"), profile("id2", "Finland")});
  }
  void TearDown() override {
    // The daemon's engine has to be closed before the child processes are looked at. An engine
    // that a test started outside this daemon is that test's to close, or the check below fails.
    if (auto c = peer->core()) c->Close();
    EXPECT_THAT(et::Children(), IsEmpty()) << "an engine was left behind";
  }
  // "on" through id1 as a connect leaves it.
  void connected(bool pickAuto) {
    peer->setCore(fakeCore(), builtFor("p1"), "id1", pickAuto);
    peer->setOn();
  }
  bool warned() {
    auto w = d->status().Warnings;
    return std::find(w.begin(), w.end(), kNoAnswerWarning) != w.end();
  }

  ProbeStandIn probe;
  DaemonEnv env;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<DaemonPeer> peer;
};

// The state alone does not start a check: health() returns on a missing engine before it sends a
// request or touches the counters.
TEST_F(HealthTest, NoEngineNoCheck) {
  peer->setOn();
  peer->health();
  EXPECT_EQ(probe.hits, 0);
  EXPECT_EQ(peer->guard(), core::Health{});
}

TEST_F(HealthTest, OneFailureBetweenSuccessesIsForgiven) {
  connected(true);
  probe.status = 500;
  peer->health();
  EXPECT_FALSE(peer->healthy());
  EXPECT_TRUE(warned()) << "the window shows the tunnel does not answer";
  // The counters read, in order: failures in a row, rebuilds ordered, successes in a row. One
  // failure gives {1, 0, 0}, and the success that follows clears it and gives {0, 0, 1}.
  EXPECT_EQ(peer->guard(), (core::Health{1, 0, 0}));
  EXPECT_THAT(env.logText(), HasSubstr("проверка связи через Germany · VLESS не прошла: HTTP: ответ 500"));

  probe.status = 204;
  peer->health();
  EXPECT_TRUE(peer->healthy());
  EXPECT_FALSE(warned());
  EXPECT_EQ(peer->guard(), (core::Health{0, 0, 1}));
  EXPECT_EQ(d->pendingEvents(), 0u) << "no rebuild for one failure";
  EXPECT_FALSE(peer->sickUntil("id1"));
  EXPECT_EQ(probe.hits, 2);
}

TEST_F(HealthTest, DoubleFailureRebuilds) {
  struct Case {
    const char* name;
    bool pickAuto;
    bool sick;  // the profile in use goes behind the others
  };
  const Case cases[] = {
      {"«Авто» moves on to the next profile", true, true},
      {"a chosen profile is rebuilt as it is", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a daemon of its own, so the counters, the queue and the sick marks start
    // empty.
    DaemonEnv e;
    e.adjust = [this](Deps& deps) { probe.pointAt(deps); };
    auto dm = e.make();
    DaemonPeer p(*dm);
    p.setProfiles({profile("id1", "Germany"), profile("id2", "Finland")});
    p.setCore(fakeCore(), builtFor("p1"), "id1", c.pickAuto);
    p.setOn();
    probe.status = 503;
    // Taken before the first check, so it is a lower bound: the mark is set later, by the second
    // failure, and can't end before this time plus the sick period.
    auto before = Clock::now();
    p.health();
    EXPECT_EQ(dm->pendingEvents(), 0u);
    p.health();
    EXPECT_EQ(dm->pendingEvents(), 1u) << "a rebuild is offered to the loop";
    EXPECT_EQ(p.guard(), (core::Health{0, 1, 0}));
    auto until = p.sickUntil("id1");
    EXPECT_EQ(until.has_value(), c.sick);
    if (until) {
      EXPECT_GE(*until, before + e.timings.sick);
      EXPECT_THAT(e.logText(), HasSubstr("Germany · VLESS не пропускает трафик (HTTP: ответ 503)"));
    }
    EXPECT_FALSE(p.sickUntil("id2"));
    EXPECT_EQ(p.state(), State::On) << "the rebuild is the loop's";
    EXPECT_TRUE(p.core());
    // TearDown closes only the fixture's engine, so this one would be reported as left behind.
    p.core()->Close();
  }
}

TEST_F(HealthTest, EightFailuresGiveUp) {
  connected(true);
  // Starts at 1 so that the 2 expected at the end shows giving up adds one failure rather than
  // setting a fixed number.
  peer->setFails(1);
  probe.status = 500;
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(i);
    peer->health();
    EXPECT_EQ(peer->state(), State::On);
    // Integer division gives the steps: check 1 leaves 0 events, checks 2 and 3 leave 1, checks 6
    // and 7 leave 3.
    EXPECT_EQ(d->pendingEvents(), size_t(i / 2)) << "rebuilds after checks 2, 4 and 6";
  }
  EXPECT_EQ(peer->guard(), (core::Health{1, 3, 0}));
  // A reference of the test's own: giving up makes the daemon drop its engine, and the test must
  // still be able to ask whether it stopped.
  auto engine = peer->core();
  ASSERT_TRUE(engine);
  peer->health();
  EXPECT_EQ(d->pendingEvents(), 3u) << "giving up orders no rebuild";
  EXPECT_EQ(peer->state(), State::Error);
  EXPECT_EQ(peer->lastErr(), kGiveUpText);
  EXPECT_FALSE(peer->want());
  EXPECT_FALSE(peer->core());
  EXPECT_FALSE(engine->Running()) << "the tunnel is down";
  EXPECT_EQ(peer->sessionFails(), 2);
  EXPECT_FALSE(env.store.Session().Want) << "the session is saved";
  EXPECT_EQ(env.store.Session().Fails, 2);
  EXPECT_EQ(peer->guard(), (core::Health{0, 3, 0})) << "giving up keeps the counters";
  EXPECT_THAT(env.logText(), HasSubstr(kGiveUpText));
}

// A check still out when the tunnel it probed goes away (the user disconnects, or a connect
// replaces the engine) says nothing about what runs now: its verdict is dropped whole.
TEST_F(HealthTest, AVerdictAboutAGoneEngineIsDropped) {
  struct Case {
    const char* name;
    core::Health before;  // this failure would give up, or rebuild
    bool disconnect;      // else a connect replaced the engine
    State after;
  };
  // One more failure on {1, 3, 0} is the second in a row with three rebuilds spent, so it would
  // give up; on {1, 0, 0} or {1, 1, 0} it would order rebuild 1 or 2.
  const Case cases[] = {
      {"give-up verdict after a disconnect", {1, 3, 0}, true, State::Off},
      {"rebuild verdict after a disconnect", {1, 0, 0}, true, State::Off},
      {"give-up verdict after a reconnect", {1, 3, 0}, false, State::On},
      {"rebuild verdict after a reconnect", {1, 1, 0}, false, State::On},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonEnv e;
    e.adjust = [this](Deps& deps) { probe.pointAt(deps); };
    auto dm = e.make();
    DaemonPeer p(*dm);
    p.setProfiles({profile("id1", "Germany"), profile("id2", "Finland")});
    p.setCore(fakeCore(), builtFor("p1"), "id1", true);
    p.setOn();
    p.setGuard(c.before);
    probe.status = 500;
    probe.hold(true);
    int hits = probe.hits;
    auto check = std::async(std::launch::async, [&] { p.health(); });
    // A counted hit proves that health() has already noted which engine it probes and is waiting
    // for the answer. Changing the engine earlier could let the check start on the new one, and
    // the case would test nothing.
    ASSERT_TRUE(net::testing::Eventually([&] { return probe.hits > hits; }));

    std::shared_ptr<engine::Core> next;
    if (c.disconnect) {
      ipc::Request req;
      req.Op = "disconnect";
      ASSERT_TRUE(dm->Handle(req).OK);
    } else {
      auto old = p.core();
      next = fakeCore();
      // Replaced first, closed afterwards, and the answer released only below: when the verdict
      // arrives, the engine health() noted is no longer the daemon's, and that comparison is what
      // drops it.
      p.setCore(next, builtFor("p2"), "id2", true);
      old->Close();
    }
    probe.hold(false);
    check.get();

    EXPECT_EQ(p.state(), c.after);
    EXPECT_EQ(p.lastErr(), "");
    EXPECT_EQ(p.guard(), c.before) << "the counters belong to the tunnel that runs";
    // After a disconnect there is no tunnel whose health could matter, so the flag is checked only
    // for the reconnect cases.
    EXPECT_TRUE(p.healthy() || c.disconnect) << "the new tunnel is not marked unwell";
    EXPECT_EQ(dm->pendingEvents(), 0u) << "no rebuild ordered";
    EXPECT_FALSE(p.sickUntil("id1"));
    EXPECT_EQ(p.sessionFails(), 0);
    std::string queue = e.store.Reports();
    EXPECT_THAT(queue, Not(HasSubstr(R"("kind":"fail")")));
    EXPECT_THAT(queue, Not(HasSubstr(R"("kind":"health")")));
    std::string log = e.logText();
    EXPECT_THAT(log, Not(HasSubstr("неожиданный переход состояния")));
    EXPECT_THAT(log, Not(HasSubstr("проверка связи через")));
    EXPECT_THAT(log, Not(HasSubstr(kGiveUpText)));
    if (next) {
      EXPECT_TRUE(next->Running());
      next->Close();
    }
  }
}

TEST_F(HealthTest, TenSuccessesForgetTheRebuilds) {
  connected(false);
  probe.status = 500;
  // Four failures are two pairs, so two rebuilds are counted.
  for (int i = 0; i < 4; ++i) peer->health();
  EXPECT_EQ(peer->guard().Rebuilds, 2);
  probe.status = 204;
  for (int i = 0; i < 9; ++i) peer->health();
  EXPECT_EQ(peer->guard().Rebuilds, 2) << "nine are not a calm spell";
  peer->health();
  // The tenth success clears the rebuilds but not the run of successes, which stays at 10 until a
  // failure resets it.
  EXPECT_EQ(peer->guard(), (core::Health{0, 0, 10}));
  probe.status = 500;
  peer->health();
  peer->health();
  EXPECT_EQ(peer->guard(), (core::Health{0, 1, 0})) << "counted as rebuild 1 again";
  // Six more: rebuilds 2 and 3, then the budget is spent.
  for (int i = 0; i < 6; ++i) peer->health();
  EXPECT_EQ(peer->state(), State::Error);
}

TEST_F(HealthTest, OnlyTheConnectCommandClearsTheCounters) {
  peer->setGuard({1, 3, 4});
  // The connect steps fail, so the cleared counters can only come from the command itself, not
  // from a tunnel that came up.
  peer->setConnectSteps([](const net::Context&) { return net::Error::New("нет сети"); });
  ipc::Request req;
  req.Op = "connect";
  EXPECT_TRUE(d->Handle(req).OK);
  EXPECT_EQ(peer->guard(), core::Health{});
}

// The loop against a server that stops carrying traffic: checks every 30 ms (scaled), a reconnect
// after every second failure, and after the third rebuild the direct internet.
TEST_F(HealthTest, LoopRebuildsThenGivesUp) {
  std::atomic<int> connects{0};
  // Stands in for the daemon's real connect steps, leaving a fresh engine and the state "on". It
  // does not touch the health counters: they carry over from one engine to the next, which is what
  // lets the loop reach its limit.
  peer->setConnectSteps([&](const net::Context&) {
    ++connects;
    peer->setCore(fakeCore(), builtFor("p1"), "id1", true);
    peer->setHealthy(true);
    peer->setState(State::On, "");
    return net::Error();
  });
  peer->setWant(true);
  probe.status = 500;
  net::CancelContext ctx = net::Context().WithCancel();
  auto loop = std::async(std::launch::async, [&] { d->Run(ctx); });
  EXPECT_TRUE(net::testing::Eventually([&] { return peer->state() == State::Error; }, 20s));
  EXPECT_EQ(peer->lastErr(), kGiveUpText);
  // Each engine lasts two failed checks: pairs one to three order a rebuild, and the fourth pair,
  // eight failures in all, gives up.
  EXPECT_EQ(connects.load(), 4) << "the first connect and three rebuilds";
  EXPECT_FALSE(peer->want());
  EXPECT_FALSE(peer->core());
  EXPECT_TRUE(net::testing::Never([&] { return connects.load() != 4; }, 100ms)) << "no reconnect after giving up";
  EXPECT_THAT(env.logText(), HasSubstr("пересобираю туннель, в «Авто» на следующем профиле"));
  // Run ends only after this. The checks above are EXPECT, not ASSERT, so a failing one still gets
  // here; an early return would block in the destructor of the async future while the loop runs
  // on.
  ctx.cancel();
  loop.get();
}

// A latency check after a good probe, through the real engine and a loopback connectivity check.
TEST(HealthLatency, GoodCheckStoresTheLatencyOfTheProfileInUse) {
  ProbeStandIn probe;
  net::testing::HttpServer http;
  // One request per connection, so a later latency check can't reuse the connection of an earlier
  // one.
  http.server().set_keep_alive_max_count(1);
  http.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  http.start();
  engine::StartOptions o;
  o.launcher = et::V2ray();
  o.endpoints.connectivityHTTP = http.url() + "/generate_204";
  // Two outbounds in one engine: "p1" goes out directly and "p2" leads to a dead server. Changing
  // only the target then switches between a latency check that works and one that fails.
  auto c = engine::Core::Start(net::Context(), et::Config({et::Freedom("p1"), et::DeadServer("p2")}), {"p1", "p2"}, o);
  ASSERT_TRUE(c.ok()) << c.error().text();

  DaemonEnv env;
  env.adjust = [&](Deps& d) { probe.pointAt(d); };
  auto d = env.make();
  DaemonPeer peer(*d);
  peer.setOn();
  peer.setPick("id1", "", 0);
  // The profile in use answers: its figure is stored, in whole milliseconds and at least 1.
  peer.setCore(*c, builtFor("p1"), "id1", false);
  peer.health();
  EXPECT_GE(peer.curPing(), 1);
  EXPECT_LT(peer.curPing(), 5000);

  // A latency probe that fails changes nothing.
  peer.setCore(*c, builtFor("p2"), "id1", false);
  int before = peer.curPing();
  peer.health();
  EXPECT_TRUE(peer.healthy());
  EXPECT_EQ(peer.curPing(), before);
  (*c)->Close();
}

// The exit address through the real engine, from an echo stand-in.
class ExitIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    echo.server().set_keep_alive_max_count(1);
    echo.server().Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      {
        std::unique_lock l(m);
        cv.wait_for(l, 10s, [&] { return !hold; });
        // Set under the lock and after the wait, so a held question gets the answer as it stands
        // at its release.
        res.set_content(answer, "text/plain");
      }
    });
    echo.start();
    o.launcher = et::V2ray();
    o.endpoints.ipEcho = echo.url() + "/";
    o.extraCAFile = net::testing::TestCA::Shared().caFile();
    env.adjust = [this](Deps& d) { d.engine = o; };
    d = env.make();
    peer = std::make_unique<DaemonPeer>(*d);
  }
  void TearDown() override {
    // Frees a handler still held when a test ends early. Engines are not closed here: each test
    // closes those it started, or the check below fails.
    release();
    EXPECT_THAT(et::Children(), IsEmpty());
  }
  std::shared_ptr<engine::Core> start() {
    auto c = engine::Core::Start(net::Context(), et::Config({et::Freedom("p1")}), {"p1"}, o);
    if (!c.ok()) throw std::runtime_error(c.error().text());
    return *c;
  }
  void release() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }

  net::testing::HttpsServer echo;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  std::string answer = "203.0.113.5\n";
  std::atomic<int> asked{0};
  engine::StartOptions o;
  DaemonEnv env;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<DaemonPeer> peer;
};

TEST_F(ExitIPTest, StoredWithoutTheLineBreak) {
  peer->refreshExitIP();
  EXPECT_EQ(asked, 0) << "no engine, no question";
  // Without an engine the query does not count as made either: the time is stamped only after a
  // question has gone out.
  EXPECT_FALSE(peer->exitAt());

  auto c = start();
  peer->setCore(c, builtFor("p1"), "id1", true);
  peer->refreshExitIP();
  // The echo answers with a trailing newline, which refreshExitIP trims before it stores the
  // address.
  EXPECT_EQ(peer->exitIP(), "203.0.113.5");
  EXPECT_TRUE(peer->exitAt());
  c->Close();
}

TEST_F(ExitIPTest, AnAnswerAfterARebuildIsDropped) {
  auto first = start();
  peer->setCore(first, builtFor("p1"), "id1", true);
  peer->refreshExitIP();
  ASSERT_EQ(peer->exitIP(), "203.0.113.5");

  {
    std::lock_guard l(m);
    hold = true;
    // Differs from the first answer, so a stale one that got stored would show.
    answer = "198.51.100.99\n";
  }
  auto job = std::async(std::launch::async, [&] { peer->refreshExitIP(); });
  // The first question was the call above; the second hit means the old engine's query is out and
  // held.
  ASSERT_TRUE(net::testing::Eventually([&] { return asked.load() == 2; }));
  // The tunnel is rebuilt while the question is out: a new engine, the address emptied.
  auto second = start();
  // The first engine is left running, so its answer still arrives intact: it is dropped because
  // the daemon's engine has changed, not because the query failed.
  peer->setCore(second, builtFor("p1"), "id1", true);
  peer->setPick("id1", "", 0);
  // Noted before the release, so a later exitAt can only come from the held query, not from the
  // first one.
  auto askedAt = Clock::now();
  release();
  job.get();
  EXPECT_EQ(peer->exitIP(), "") << "the old engine's answer belongs to no tunnel";
  ASSERT_TRUE(peer->exitAt());
  EXPECT_GE(*peer->exitAt(), askedAt) << "the query still counts as made";

  // A failed query keeps the old value.
  peer->refreshExitIP();
  EXPECT_EQ(peer->exitIP(), "198.51.100.99");
  // With the echo gone the next query fails, and refreshExitIP replaces the address only on a good
  // answer; the time is stamped either way.
  echo.stop();
  peer->refreshExitIP();
  EXPECT_EQ(peer->exitIP(), "198.51.100.99");
  first->Close();
  second->Close();
}

}  // namespace
}  // namespace tervik::service
