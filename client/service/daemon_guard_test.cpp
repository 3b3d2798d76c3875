// The DNS guard around the tunnel, against the fake network layer, the stand-in engine and a
// loopback probe: installed before a connect with the setting on starts its engine, kept through
// reconnects, gone when the tunnel goes and at the next start after a crash, and reported by the checklist as it really
// is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "client/core/subscription.h"
#include "client/engine/engine_testutil.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/service/version.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using net::testing::Eventually;
using testing::DaemonEnv;
using testing::DaemonPeer;
using ::testing::HasSubstr;

constexpr const char* kRow = "Защита от утечки DNS";

ipc::Request op(std::string name) {
  ipc::Request r;
  r.Op = std::move(name);
  return r;
}

// A daemon that connects through loopback: the probe answers 204 until told to answer 200.
class Bench {
 public:
  Bench() : dns(net::testing::DnsNames{{"localhost", {"127.0.0.1"}}}) {
    https.server().Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lk(seenMu);
        guardAtProbe.push_back(env.network.Guard().has_value());
      }
      res.status = carry ? 204 : 200;
    });
    https.start();
    env.timings.candidateFirst = 800ms;
    env.timings.candidateNext = 500ms;
    env.timings.probe = 1s;
    env.timings.probeGap = 20ms;
    env.timings.closeCore = 3s;
    env.timings.checkStep = 300ms;
    env.adjust = [this](Deps& d) {
      d.endpoints.tunnelDNS = dns.address();
      d.endpoints.connectivityHTTPS = "https://localhost:" + std::to_string(https.port()) + "/generate_204";
      d.engine.launcher = launcher;
      d.engine.readyTimeout = 1s;
      d.engine.stopTimeout = 1s;
    };
  }
  ~Bench() {
    if (d) {
      DaemonPeer(*d).teardown();
      d.reset();
    }
    https.stop();
  }

  void start(bool guard, bool selectFirst = false) {
    auto profiles = core::Parse(testing::SampleLinks()).first;
    secret s;
    s.Profiles = profiles;
    ASSERT_TRUE(env.store.SaveSecret(s).ok());
    core::Settings set = env.store.Settings();
    set.DNSGuard = guard;
    set.ValveDirect = false;
    if (selectFirst) set.Selected = profiles[0].ID;
    ASSERT_TRUE(env.store.SaveSettings(set).ok());
    d = env.make();
    DaemonPeer(*d).setWant(true);
  }

  DaemonPeer peer() { return DaemonPeer(*d); }

  // The guard row of a checklist, or nullopt when the list has none.
  std::optional<ipc::CheckItem> guardRow() {
    ipc::Request r = op("check");
    r.Window = version();
    ipc::Response resp = d->Handle(r);
    EXPECT_TRUE(resp.OK);
    for (const ipc::CheckItem& i : resp.Check) {
      if (i.Name == kRow) return i;
    }
    return std::nullopt;
  }

  size_t count(const std::string& line) {
    auto lines = env.network.Lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Whether the guard was in place at each probe, in order.
  std::vector<bool> probes() {
    std::lock_guard<std::mutex> lk(seenMu);
    return guardAtProbe;
  }

  DaemonEnv env;
  net::testing::DnsStandIn dns;
  net::testing::HttpsServer https;
  std::atomic<bool> carry{true};
  engine::Launcher launcher = engine::testing::Fake("serve");
  std::mutex seenMu;
  std::vector<bool> guardAtProbe;
  std::unique_ptr<Daemon> d;
};

// The guard follows the setting: installed for the running engine (its IPv6, the engine's group)
// only with the setting on, and taken down by "disconnect" after the engine has gone.
TEST(DNSGuard, InstalledOnlyWithTheSettingAndRemovedOnDisconnect) {
  for (bool ipv6 : {false, true}) {
    for (bool on : {true, false}) {
      SCOPED_TRACE(std::string(on ? "guard on" : "guard off") + (ipv6 ? ", IPv6" : ""));
      Bench b;
      b.env.network.SetIPv6Usable(ipv6);
      b.start(on);
      ASSERT_TRUE(b.peer().connect().ok());
      ASSERT_EQ(b.peer().state(), State::On);
      std::optional<sysnet::GuardSpec> g = b.env.network.Guard();
      ASSERT_EQ(g.has_value(), on);
      // The guard knows the engine by its group, not by a mark in the configuration.
      EXPECT_EQ(b.peer().built().JSON.find("\"mark\""), std::string::npos);
      if (on) {
        EXPECT_EQ(g->Tunnel, std::string(sysnet::kOwnAdapter));
        EXPECT_EQ(g->Group, sysnet::kEngineGroup);
        EXPECT_EQ(g->IPv6, ipv6);
        auto row = b.guardRow();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->Result, "включена");
        EXPECT_TRUE(row->OK);
      } else {
        EXPECT_EQ(b.count("InstallDNSGuard tervik ipv6=0 group=477030") +
                      b.count("InstallDNSGuard tervik ipv6=1 group=477030"),
                  0u);
        EXPECT_FALSE(b.guardRow().has_value()) << "no row while the setting is off";
      }

      int pid = b.peer().enginePid();
      b.env.network.ClearLines();
      ipc::Response r = b.d->Handle(op("disconnect"));
      EXPECT_TRUE(r.OK);
      // The table's delete runs beside the teardown.
      EXPECT_TRUE(Eventually([&] { return !b.env.network.Guard().has_value(); }));
      // Without a guard of ours there is nothing to ask nftables about.
      EXPECT_TRUE(Eventually([&] { return b.count("RemoveDNSGuard") == (on ? 1u : 0u); }));
      EXPECT_FALSE(engine::testing::Alive(pid)) << "the engine outlived the disconnect";
    }
  }
}

// The guard is in place from before the first engine starts: every probe of every candidate, and
// of a reconnect, runs behind it, and a reconnect never takes it down in between.
TEST(DNSGuard, InPlaceThroughEveryConnectAndReconnect) {
  Bench b;
  b.start(true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_EQ(b.peer().state(), State::On);
  ASSERT_FALSE(b.probes().empty());
  EXPECT_THAT(b.probes(), ::testing::Each(true)) << "a verification ran without the guard";

  // A rebuild on the same settings: the guard stays up across the change of engines.
  b.env.network.ClearLines();
  ASSERT_TRUE(b.peer().connect().ok());
  EXPECT_EQ(b.count("RemoveDNSGuard"), 0u);
  EXPECT_THAT(b.probes(), ::testing::Each(true));
  // The guard standing is the one the new engine needs: not written again, only told of the new
  // engine's adapter.
  std::vector<std::string> lines;
  for (const std::string& l : b.env.network.Lines()) {
    if (l.find("DNSGuard") != std::string::npos && l != "DNSGuardInPlace") lines.push_back(l);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"DNSGuardTunnelUp"});
  EXPECT_TRUE(b.env.network.Guard().has_value());
}

// The guard is written while the first engine's configuration is, and that engine starts only once
// the guard is in place: an install that takes its time holds the engine back.
TEST(DNSGuard, TheFirstEngineWaitsForTheGuardBeingWritten) {
  Bench b;
  const std::string guarded = b.env.dir.file("guarded"), early = b.env.dir.file("early");
  b.launcher = {"/bin/sh",
                "-c",
                "test -e \"$1\" || : > \"$2\"; shift 2; exec \"$@\"",
                "sh",
                guarded,
                early,
                engine::testing::Fake("serve").at(0),
                "serve"};
  b.env.network.BeforeGuardInstall([&] {
    std::this_thread::sleep_for(200ms);
    std::ofstream(guarded) << "in place\n";
  });
  b.start(true, true);
  ASSERT_TRUE(b.peer().connect().ok()) << b.peer().lastErr();
  EXPECT_EQ(b.peer().state(), State::On);
  EXPECT_FALSE(std::ifstream(early).good()) << "an engine ran before the guard was in place";
  EXPECT_TRUE(b.env.network.Guard().has_value());
  EXPECT_THAT(b.probes(), ::testing::Each(true));
  b.env.network.BeforeGuardInstall({});
}

// An engine that starts only without IPv6: the guard was written for IPv6 before the start and is
// rewritten for what runs, never taken down in between.
TEST(DNSGuard, FollowsTheIPv6RetryWithoutAGap) {
  Bench b;
  b.launcher = {"/bin/sh", "-c",
                "c=$(cat); case \"$c\" in *'\"UseIP\"'*) echo 'failed to set up tun: ipv6' >&2; exit 23;; esac;"
                " exec \"$0\" serve <<EOF\n$c\nEOF\n",
                engine::testing::Fake("serve").at(0)};
  b.env.network.SetIPv6Usable(true);
  b.start(true);
  b.env.network.ClearLines();
  ASSERT_TRUE(b.peer().connect().ok());
  std::vector<std::string> guard;
  for (const std::string& l : b.env.network.Lines()) {
    if (l.find("DNSGuard") != std::string::npos && l != "DNSGuardInPlace") guard.push_back(l);
  }
  // Rewritten for what runs before the new adapter is let through.
  EXPECT_THAT(guard, ::testing::ElementsAre("InstallDNSGuard tervik ipv6=1 group=477030",
                                            "InstallDNSGuard tervik ipv6=0 group=477030", "DNSGuardTunnelUp"));
  ASSERT_TRUE(b.env.network.Guard().has_value());
  EXPECT_FALSE(b.env.network.Guard()->IPv6);
}

// A later connect that falls back to the direct internet leaves no guard behind: it stayed through
// the verification and went with the fall-back's teardown.
TEST(DNSGuard, KeptThroughAFailingConnectAndRemovedOnFailOpen) {
  Bench b;
  b.start(true, true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.env.network.Guard().has_value());

  b.carry = false;
  b.env.network.ClearLines();
  size_t before = b.probes().size();
  net::Error e = b.peer().connect();
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(b.peer().state(), State::Error);
  EXPECT_THAT(b.peer().lastErr(), HasSubstr("вернул прямой интернет"));
  EXPECT_TRUE(Eventually([&] { return !b.env.network.Guard().has_value(); }));
  EXPECT_EQ(b.count("RemoveDNSGuard"), 1u) << "only the fall-back takes it down";
  auto probes = b.probes();
  ASSERT_GT(probes.size(), before);
  EXPECT_THAT(std::vector<bool>(probes.begin() + before, probes.end()), ::testing::Each(true));
}

// A reconnect that fails before any engine (no network now) does not leave the guard that was
// kept for it: the user is on the direct internet until the retry, and needs DNS there.
TEST(DNSGuard, RemovedWhenAReconnectFindsNoNetwork) {
  Bench b;
  b.start(true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.env.network.Guard().has_value());
  b.env.network.SetDefaultRoute(sysnet::ErrNoNetwork());
  EXPECT_FALSE(b.peer().connect().ok());
  EXPECT_EQ(b.peer().lastErr(), "нет сети");
  EXPECT_TRUE(Eventually([&] { return !b.env.network.Guard().has_value(); }));
}

// With the setting off, no teardown asks nftables anything.
TEST(DNSGuard, TeardownsWithoutAGuardLeaveNftablesAlone) {
  Bench b;
  b.start(false);
  b.env.network.ClearLines();
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.d->Handle(op("disconnect")).OK);
  for (const std::string& l : b.env.network.Lines()) EXPECT_EQ(l.find("DNSGuard"), std::string::npos) << l;
}

// Switching the setting off: the reconnect it brings takes the guard down.
TEST(DNSGuard, ReconnectWithTheSettingOffRemovesIt) {
  Bench b;
  b.start(true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.env.network.Guard().has_value());
  core::Settings s = b.d->currentSettings();
  s.DNSGuard = false;
  b.peer().setSettings(s);
  ASSERT_TRUE(b.peer().connect().ok());
  EXPECT_TRUE(Eventually([&] { return !b.env.network.Guard().has_value(); }));
}

// The stop takes the guard down with the tunnel.
TEST(DNSGuard, RemovedOnTheStop) {
  Bench b;
  b.start(true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.env.network.Guard().has_value());
  b.peer().setNextTry(Clock::now() + 1h);

  net::CancelContext ctx = net::Context().WithCancel();
  auto done = std::async(std::launch::async, [&] { b.d->Run(ctx); });
  ASSERT_TRUE(Eventually([&] { return b.env.network.Watching(); }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(b.env.network.Guard().has_value());
  EXPECT_GE(b.count("RemoveDNSGuard"), 1u);
}

// The table's delete is off the disconnect's path: "off" is answered while it still runs. A connect
// that follows waits for it before it writes its own guard, so the late delete never takes the new
// guard away; and the stop waits for it too.
TEST(DNSGuard, ARemovalStillRunningIsWaitedForByTheNextGuard) {
  Bench b;
  b.start(true, true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.env.network.Guard().has_value());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> removing{false};
  b.env.network.BeforeGuardRemoval([&, released] {
    removing = true;
    released.wait();
  });
  ipc::Response off = b.d->Handle(op("disconnect"));
  ASSERT_TRUE(off.OK);
  ASSERT_TRUE(off.Status);
  EXPECT_EQ(off.Status->State, "off");
  ASSERT_TRUE(Eventually([&] { return removing.load(); }));
  EXPECT_TRUE(b.env.network.Guard().has_value()) << "held back: the delete has not run yet";

  b.env.network.ClearLines();
  b.peer().setWant(true);
  auto connected = std::async(std::launch::async, [&] { return b.peer().connect(); });
  release.set_value();
  ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(connected.get().ok());
  EXPECT_EQ(b.peer().state(), State::On);
  ASSERT_TRUE(b.env.network.Guard().has_value()) << "the late delete took the new guard away";
  std::vector<std::string> guard;
  for (const std::string& l : b.env.network.Lines()) {
    if (l.find("DNSGuard") != std::string::npos && l != "DNSGuardInPlace") guard.push_back(l);
  }
  EXPECT_THAT(guard, ::testing::ElementsAre("RemoveDNSGuard", "InstallDNSGuard tervik ipv6=0 group=477030",
                                            "DNSGuardTunnelUp"));
  b.env.network.BeforeGuardRemoval({});
}

// A service that ended without its teardown left its table: the next start on the same data
// removes it before anything else happens.
TEST(DNSGuard, AStartRemovesAGuardACrashLeft) {
  DaemonEnv env;
  auto first = env.make();
  ASSERT_TRUE(env.network.InstallDNSGuard({std::string(sysnet::kOwnAdapter), false, sysnet::kEngineGroup, ""}).ok());
  first.reset();  // no teardown: as a crash leaves it
  ASSERT_TRUE(env.network.Guard().has_value());
  env.network.ClearLines();

  auto next = env.make();
  EXPECT_FALSE(env.network.Guard().has_value());
  auto lines = env.network.Lines();
  EXPECT_THAT(lines, ::testing::Contains("RemoveDNSGuard"));
}

// nftables refusing the guard: the tunnel still comes up, the log names the cause, and the
// checklist says the guard is not in place. A table that vanished later is reported too.
TEST(DNSGuard, AnInstallFailureLeavesTheTunnelOnAndSaysSo) {
  Bench b;
  b.env.network.FailDNSGuard(net::Error::New("nft: Operation not permitted"));
  b.start(true);
  ASSERT_TRUE(b.peer().connect().ok());
  EXPECT_EQ(b.peer().state(), State::On);
  EXPECT_FALSE(b.env.network.Guard().has_value());
  EXPECT_THAT(b.env.logText(), HasSubstr("защита от утечки DNS не включена: nft: Operation not permitted"));
  auto row = b.guardRow();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Result, "не включена: nft: Operation not permitted");
  EXPECT_FALSE(row->OK);

  // The next connect installs it; the error is not carried over.
  b.env.network.FailDNSGuard({});
  ASSERT_TRUE(b.peer().connect().ok());
  row = b.guardRow();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Result, "включена");
  EXPECT_TRUE(row->OK);

  // The table is asked each time: one removed behind the service's back shows.
  ASSERT_TRUE(b.env.network.RemoveDNSGuard().ok());
  row = b.guardRow();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Result, "не включена: правил nftables нет");
  EXPECT_FALSE(row->OK);
}

// While a connect verifies its candidate, the guard it put in place shows as it is.
TEST(DNSGuard, RowWhileConnectingShowsTheGuardInPlace) {
  Bench b;
  b.env.timings.candidateFirst = 20s;
  b.start(true, true);
  b.carry = false;
  auto connecting = std::async(std::launch::async, [&] { return b.peer().connect(); });
  std::optional<ipc::CheckItem> row;
  EXPECT_TRUE(Eventually([&] {
    if (b.peer().state() != State::Connecting || !b.env.network.Guard().has_value()) return false;
    row = b.guardRow();
    return true;
  }));
  b.carry = true;
  EXPECT_TRUE(connecting.get().ok());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Result, "включена");
  EXPECT_TRUE(row->OK);
}

// With the setting on, the row is never "включена" while the tunnel is down or was connected
// before the setting was switched on.
TEST(DNSGuard, RowWithoutAGuardedTunnel) {
  Bench b;
  b.start(false);
  core::Settings s = b.d->currentSettings();
  s.DNSGuard = true;
  b.peer().setSettings(s);
  auto row = b.guardRow();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Result, "не действует: туннель не подключён");
  EXPECT_FALSE(row->OK);

  s.DNSGuard = false;
  b.peer().setSettings(s);
  ASSERT_TRUE(b.peer().connect().ok());
  s.DNSGuard = true;
  b.peer().setSettings(s);
  row = b.guardRow();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Result, "не включена: была выключена в настройках при подключении, переподключитесь");
  EXPECT_FALSE(row->OK);
}

// The steps of a connect and of a teardown, in the order they ran: the trace the benchmarks read
// the daemon's own share from. A reconnect's opening teardown marks into the connect's trace and
// keeps the guard; the disconnect's teardown has a trace of its own.
TEST(StepTrace, ConnectAndTeardownMarkTheirStepsInOrder) {
  Bench b;
  b.start(true, true);
  ASSERT_TRUE(b.peer().connect().ok());
  ASSERT_TRUE(b.peer().connect().ok());
  auto steps = [](const StepTrace& t) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < t.size(); ++i) out.push_back(StepName(t.at(i).step));
    return out;
  };
  auto names = [](std::initializer_list<Step> list) {
    std::vector<std::string_view> out;
    for (Step s : list) out.push_back(StepName(s));
    return out;
  };
  auto [connect, teardown] = b.d->traces();
  EXPECT_EQ(steps(connect),
            names({Step::StateWritten, Step::EngineClose, Step::RoutesRemoved, Step::GuardRemoved, Step::RecordsWritten,
                   Step::Prepare,      Step::ValveRoutes, Step::Prepare,       Step::Candidates,   Step::Guard,
                   Step::EngineStop,   Step::Session,     Step::Build,         Step::EngineReady,  Step::EngineStart,
                   Step::Routes,       Step::DNS,         Step::GuardTunnel,   Step::Probe,        Step::StateWritten}))
      << connect.Text();
  EXPECT_GT(connect.Sum(Step::EngineReady), 0) << connect.Text();
  EXPECT_LT(connect.Own(), connect.Total());

  ipc::Response r = b.d->Handle(op("disconnect"));
  ASSERT_TRUE(r.OK);
  std::tie(connect, teardown) = b.d->traces();
  EXPECT_EQ(steps(teardown), names({Step::EngineClose, Step::RoutesRemoved, Step::GuardRemoved, Step::RecordsWritten}))
      << teardown.Text();
}

}  // namespace
}  // namespace tervik::service
