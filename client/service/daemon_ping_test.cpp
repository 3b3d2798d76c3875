// Profile measurement: the joined run, its crash rule and limit, and real figures through Debian's
// v2ray with ss-server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "client/core/base64.h"
#include "client/core/profile.h"
#include "client/engine/engine_testutil.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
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
using ::testing::StartsWith;
namespace et = tervik::engine::testing;

// Holds the first measuring run until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    // The gate stays open once opened, so later waits return at once. The 10 s limit also matters
    // when an ASSERT fails: leaving the test body destroys the std::async futures, which blocks
    // until their run ends, and TearDown opens the gate only after that.
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

ipc::Request pingRequest() {
  ipc::Request r;
  r.Op = "ping";
  return r;
}

class PingRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d = env.make();
    peer = std::make_unique<DaemonPeer>(*d);
  }
  void TearDown() override { gate.release(); }
  // A run that counts itself, waits at the gate the first time and answers "run N".
  void countingRun() {
    peer->setMeasure([this] {
      int n = ++runs;
      if (n == 1) gate.wait();
      return net::Error::New("run " + std::to_string(n));
    });
  }
  // Waits until a thread has joined the run in progress (it blocks in ping without running).
  void settle() {
    ASSERT_TRUE(net::testing::Eventually([this] { return peer->pingJoiners() >= 1; }));
  }

  DaemonEnv env;
  std::unique_ptr<Daemon> d;
  std::unique_ptr<DaemonPeer> peer;
  Gate gate;
  std::atomic<int> runs{0};
};

TEST_F(PingRunTest, TwoPingsShareOneRun) {
  countingRun();
  auto first = std::async(std::launch::async, [&] { return peer->ping(); });
  // ping() sets pingOn before it starts measuring, so once the counter reads 1 there is a run to
  // join.
  ASSERT_TRUE(net::testing::Eventually([&] { return runs.load() == 1; }));
  // The window's command joins the run in progress.
  auto second = std::async(std::launch::async, [&] { return d->Handle(pingRequest()); });
  // Joining leaves no trace to wait for, hence the pause. A caller that did not join would start a
  // run of its own and raise the counter to 2.
  settle();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the second caller waits for the run";
  gate.release();
  EXPECT_EQ(first.get().text(), "run 1");
  ipc::Response r = second.get();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "run 1") << "the joined caller gets the same result";
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(PingRunTest, APingJustAfterTheEndStartsAnew) {
  countingRun();
  auto first = std::async(std::launch::async, [&] { return peer->ping(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return runs.load() == 1; }));
  // A waiter that asks again the moment it wakes must not find the run that just ended.
  auto again = std::async(std::launch::async, [&] {
    net::Error joined = peer->ping();
    // Asks again as soon as the joined result arrives. This works because ping() clears pingOn
    // before it sets the result; the other way round, this call could pick up "run 1" a second
    // time.
    return std::make_pair(joined, peer->ping());
  });
  settle();
  gate.release();
  EXPECT_EQ(first.get().text(), "run 1");
  auto [joined, next] = again.get();
  EXPECT_EQ(joined.text(), "run 1");
  EXPECT_EQ(next.text(), "run 2");
  EXPECT_EQ(peer->ping().text(), "run 3");
}

TEST_F(PingRunTest, ACrashInTheRunIsCaught) {
  std::atomic<bool> crash{true};
  peer->setMeasure([&]() -> net::Error {
    ++runs;
    if (crash) {
      gate.wait();
      // The throw leaves err with the text ping() gave it beforehand. GuardWith logs the
      // exception, and ping() goes on to clear pingOn and set the result, so the waiter is
      // answered too.
      throw std::runtime_error("сломалось внутри");
    }
    return {};
  });
  auto first = std::async(std::launch::async, [&] { return peer->ping(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return runs.load() == 1; }));
  auto waiter = std::async(std::launch::async, [&] { return peer->ping(); });
  settle();
  gate.release();
  EXPECT_EQ(first.get().text(), "замер сорвался, подробности в журнале");
  EXPECT_EQ(waiter.get().text(), "замер сорвался, подробности в журнале");
  EXPECT_THAT(env.logText(), HasSubstr("сбой в замере: сломалось внутри\n"));
  // The crashed run is over: the next one runs.
  crash = false;
  EXPECT_TRUE(peer->ping().ok());
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(PingRunTest, NoSubscription) {
  // No measuring step is set, so measure() itself runs. It returns on the empty profile list
  // before it starts an engine or writes pingAt.
  ipc::Response r = d->Handle(pingRequest());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "нет подписки");
  EXPECT_THAT(peer->pings(), IsEmpty());
  EXPECT_FALSE(peer->pingAt());
}

// A Shadowsocks share link to a loopback port.
std::string ssLink(int port, const std::string& password, const std::string& name) {
  return "ss://" +
         core::Base64Encode(std::string(et::SsServer::kMethod) + ":" + password, core::Base64Alphabet::URLSafe, false) +
         "@127.0.0.1:" + std::to_string(port) + "#" + name;
}

core::Profile parse(const std::string& link) {
  auto p = core::ParseLink(link);
  if (!p.ok()) throw std::runtime_error(p.error().text());
  return *p;
}

// Real figures: the connectivity check on loopback (answering after `delay`), servers that answer
// and one that is gone.
class PingRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http.server().set_keep_alive_max_count(1);
    http.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      ++asked;
      if (holdAnswers) gate.wait();
      res.status = 204;
    });
    http.start();
    o.launcher = et::V2ray();
    o.endpoints.connectivityHTTP = http.url() + "/generate_204";
    live1 = parse(ssLink(ss1.port(), ss1.password(), "Live%20One"));
    live2 = parse(ssLink(ss2.port(), ss2.password(), "Live%20Two"));
    dead = parse(ssLink(et::UnusedPort(), "nobody-home", "Dead"));
  }
  void TearDown() override {
    gate.release();
    EXPECT_THAT(engines(), IsEmpty()) << "an engine was left behind";
  }
  // Child processes other than the servers.
  std::vector<int> engines(std::set<int> except = {}) {
    except.insert({ss1.pid(), ss2.pid()});
    return et::Children(except);
  }
  std::unique_ptr<Daemon> make() {
    env.adjust = [this](Deps& d) { d.engine = o; };
    return env.make();
  }

  net::testing::HttpServer http;
  std::atomic<bool> holdAnswers{false};
  std::atomic<int> asked{0};
  Gate gate;
  et::SsServer ss1, ss2;
  core::Profile live1, live2, dead;
  engine::StartOptions o;
  DaemonEnv env;
};

TEST_F(PingRealTest, DisconnectedRunUsesAMeasuringEngine) {
  auto d = make();
  DaemonPeer peer(*d);
  peer.setProfiles({live1, dead, live2});
  // Gives a figure of 77 to an id outside the list. measure() writes one entry per tag of the
  // configuration it used and does not clear the map, so this figure must survive.
  peer.setPick("not-in-the-list", "", 77);
  ipc::Response r = d->Handle(pingRequest());
  ASSERT_TRUE(r.OK) << r.Error;
  auto pings = peer.pings();
  EXPECT_GE(pings[live1.ID], 1);
  EXPECT_GE(pings[live2.ID], 1);
  EXPECT_EQ(pings[dead.ID], -1);
  EXPECT_EQ(pings["not-in-the-list"], 77) << "a profile outside the run keeps its figure";
  EXPECT_TRUE(peer.pingAt());
  // The answer lists the profiles with their figures.
  ASSERT_EQ(r.Profiles.size(), 3u);
  EXPECT_EQ(r.Profiles[1].Ping, -1);
  EXPECT_GE(r.Profiles[0].Ping, 1);
  EXPECT_THAT(engines(), IsEmpty()) << "the measuring engine is closed with the run";
}

TEST_F(PingRealTest, ConnectedRunUsesTheTunnelsEngine) {
  // A measuring engine could not start: success proves the tunnel's own was used.
  o.launcher = et::Fake("fail");
  auto d = make();
  DaemonPeer peer(*d);
  engine::StartOptions tunnel = o;
  tunnel.launcher = et::V2ray();
  // The tunnel was started with live1 and dead; live2 came with the subscription later.
  core::BuildInput in;
  in.Profiles = {live1, dead};
  auto b = core::Build(in);
  ASSERT_TRUE(b.ok()) << b.error().text();
  std::vector<std::string> tags;
  for (const auto& [id, tag] : b->Tags) tags.push_back(tag);
  auto c = engine::Core::Start(net::Context(), b->JSON, tags, tunnel);
  ASSERT_TRUE(c.ok()) << c.error().text();
  int pid = (*c)->Pid();
  peer.setCore(*c, *b, live1.ID, true);
  peer.setProfiles({live1, dead, live2});

  net::Error e = peer.ping();
  ASSERT_TRUE(e.ok()) << e.text();
  auto pings = peer.pings();
  EXPECT_GE(pings[live1.ID], 1);
  EXPECT_EQ(pings[dead.ID], -1);
  // measure() goes by the tags of the running configuration, where live2 has none, so it gets no
  // entry, not even -1.
  EXPECT_FALSE(pings.count(live2.ID)) << "not in the running configuration";
  EXPECT_TRUE((*c)->Running());
  EXPECT_THAT(engines({pid}), IsEmpty()) << "no second engine";
  (*c)->Close();
}

// Figures taken through the tunnel's engine while that tunnel went down are the closing engine's
// failures, not the servers': the run stores none of them.
TEST_F(PingRealTest, FiguresThroughATunnelThatWentDownAreDropped) {
  auto d = make();
  DaemonPeer peer(*d);
  core::BuildInput in;
  in.Profiles = {live1, live2};
  auto b = core::Build(in);
  ASSERT_TRUE(b.ok()) << b.error().text();
  std::vector<std::string> tags;
  for (const auto& [id, tag] : b->Tags) tags.push_back(tag);
  auto c = engine::Core::Start(net::Context(), b->JSON, tags, o);
  ASSERT_TRUE(c.ok()) << c.error().text();
  peer.setCore(*c, *b, live1.ID, true);
  peer.setProfiles({live1, live2});
  peer.setPings({{live1.ID, 40}}, std::nullopt);

  holdAnswers = true;
  auto run = std::async(std::launch::async, [&] { return peer.ping(); });
  ASSERT_TRUE(net::testing::Eventually([&] { return asked.load() >= 1; }));
  // The tunnel comes down while the figures are out.
  peer.setCore(nullptr, {}, "", false);
  (*c)->Close();
  gate.release();
  net::Error e = run.get();
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(peer.pings(), (std::map<std::string, int>{{live1.ID, 40}})) << "the old figures stay";
  EXPECT_FALSE(peer.pingAt());
}

TEST_F(PingRealTest, TheRunHasALimit) {
  env.timings.pingRun = 300ms;
  // Each answer would be held for up to the gate's 10 s, so finishing under 8 s shows that the 300
  // ms limit ended the run.
  holdAnswers = true;
  auto d = make();
  DaemonPeer peer(*d);
  peer.setProfiles({live1, live2});
  auto start = Clock::now();
  net::Error e = peer.ping();
  auto took = Clock::now() - start;
  gate.release();
  ASSERT_TRUE(e.ok()) << "every server silent is still a run: " << e.text();
  EXPECT_LT(took, 8s) << "bounded by the run's limit, not by each request's";
  auto pings = peer.pings();
  EXPECT_EQ(pings[live1.ID], -1);
  EXPECT_EQ(pings[live2.ID], -1);
  EXPECT_TRUE(peer.pingAt());
}

TEST_F(PingRealTest, AnEngineThatDoesNotStartIsReportedRedacted) {
  const std::string secretLink = "vless://0f8b3c1e-2d4a-4b6c-9e8f-1a2b3c4d5e6f@198.51.100.7:443";
  o.launcher = {"/bin/sh", "-c", "echo 'failed to load " + secretLink + " from https://sub.example/abc'; exit 2"};
  auto d = make();
  DaemonPeer peer(*d);
  peer.setProfiles({live1});
  net::Error e = peer.ping();
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.text(), StartsWith("ядро для замера не запустилось: "));
  EXPECT_THAT(e.text(), HasSubstr("[скрыто]"));
  EXPECT_THAT(e.text(), Not(HasSubstr("0f8b3c1e")));
  EXPECT_THAT(e.text(), Not(HasSubstr("sub.example")));
  EXPECT_THAT(peer.pings(), IsEmpty()) << "a failed run writes nothing";
  EXPECT_FALSE(peer.pingAt());
}

}  // namespace
}  // namespace tervik::service
