// A connect and a teardown of the real daemon with the machine's route layer, timed step by step.
//
// BM_Connect (profiles N, guard G, reconnect R) runs in the client namespace of the tunnel kit (engine/tunenv): the
// daemon with sysnet::System() (netlink routes, nft for the DNS guard G, the resolver file of a
// private mount), the launcher stand-in with v2ray as its engine, N profiles of the kit's machine,
// the Valve networks going direct. R 0 starts from "off" (a disconnect, timed as the teardown,
// follows each, and its guard removal is let finish); R 1 connects again while on, as a rebuild does. The counters come
// from the daemon's step trace (step_trace.h), averaged per iteration: own_ms is the daemon's own share (every step but
// the waits on the engine and the probe), engine_ms the wait for the engine's inbounds and its close, probe_ms the
// verification through the tunnel, wall_ms the whole call; td_ the same of the disconnect after each connect
// (td_wall_ms its whole call). Goals: own_ms under 20 ms with the guard at 1,000 profiles, td_wall_ms under 50 ms with
// the guard. Needs root; skipped without.
//
// StatusWhileBusy: "status" idle (first arg 0) and while one client connects and disconnects and
// another measures the profiles without pause (first arg 1); over the local socket (second arg 0)
// or straight into the handler (second arg 1), which shows the daemon's locks apart from the
// socket's scheduling. Goal: p99 busy within 2x of p99 idle. It runs on the fake network.
//
// SessionWrite, FlushedWrite: one write of session.json as a connect makes it, and one flushed to
// the disk with its folder, for comparison.
#include <benchmark/benchmark.h>
#include <thread>
#include <atomic>
#include <algorithm>
#include <array>

#include "client/core/config.h"
#include "client/core/settings.h"
#include "client/core/subscription.h"
#include "client/engine/engine_testutil.h"
#include "client/engine/tunenv_testutil.h"
#include "client/engine/tunprobe.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/testca.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"
#include "client/sysnet/network.h"

namespace tervik::service {
namespace {

using namespace std::chrono_literals;

struct World {
  net::testing::DnsStandIn dns{{{"localhost", {"127.0.0.1"}}}};
  net::testing::HttpsServer https;
  core::Endpoints endpoints;
  std::vector<core::Profile> profiles = core::Parse(testing::SampleLinks()).first;

  World() {
    https.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    https.start();
    endpoints.tunnelDNS = dns.address();
    endpoints.connectivityHTTPS = "https://localhost:" + std::to_string(https.port()) + "/generate_204";
  }
  engine::StartOptions engine() const {
    engine::StartOptions o;
    o.launcher = engine::testing::Fake("serve");
    return o;
  }
  // A daemon of env with the stand-in engine, the loopback probe and the sample subscription stored.
  void prepare(testing::DaemonEnv& env) {
    env.adjust = [this](Deps& d) {
      d.endpoints.tunnelDNS = endpoints.tunnelDNS;
      d.endpoints.connectivityHTTPS = endpoints.connectivityHTTPS;
      d.engine = engine();
    };
    secret s;
    s.Profiles = profiles;
    (void)env.store.SaveSecret(s);
  }
};

// Averages of the traced steps over the iterations, as counters.
class TraceSums {
 public:
  void add(const StepTrace& t, double wallMs) {
    ++n_;
    wall_ += wallMs;
    own_ += ms(t.Own());
    engine_ += ms(t.Sum(Step::EngineReady) + t.Sum(Step::EngineClose) + t.Sum(Step::EngineStop));
    probe_ += ms(t.Sum(Step::Probe));
    for (size_t i = 0; i < t.size(); ++i) steps_[static_cast<size_t>(t.at(i).step)] += ms(t.at(i).ns);
  }
  void report(benchmark::State& state, const std::string& prefix) const {
    if (n_ == 0) return;
    state.counters[prefix + "wall_ms"] = wall_ / n_;
    state.counters[prefix + "own_ms"] = own_ / n_;
    state.counters[prefix + "engine_ms"] = engine_ / n_;
    state.counters[prefix + "probe_ms"] = probe_ / n_;
    for (size_t i = 0; i < steps_.size(); ++i) {
      Step s = static_cast<Step>(i);
      if (steps_[i] == 0 || Outside(s)) continue;
      std::string name(StepName(s));
      std::replace(name.begin(), name.end(), ' ', '_');
      state.counters[prefix + name] = steps_[i] / n_;
    }
  }

 private:
  static double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }
  int n_ = 0;
  double wall_ = 0, own_ = 0, engine_ = 0, probe_ = 0;
  std::array<double, static_cast<size_t>(Step::kCount)> steps_{};
};

double MsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The daemon of the kit's client namespace with `profiles` profiles of its one machine, the first
// selected (no measurement before the first connect), the guard as asked, Valve direct.
std::unique_ptr<Daemon> TunnelDaemon(engine::testing::TunEnv& kit, testing::DaemonEnv& env, int profiles, bool guard) {
  std::vector<std::string> links;
  for (int i = 0; i < profiles; ++i) links.push_back(kit.ShareLink(0, "Машина " + std::to_string(i)));
  secret sec;
  sec.Profiles = core::Parse(links).first;
  if (sec.Profiles.size() != static_cast<size_t>(profiles) || !env.store.SaveSecret(sec).ok()) return nullptr;
  core::Settings set = core::DefaultSettings();
  set.DNSGuard = guard;
  set.ValveDirect = true;
  set.Selected = sec.Profiles.front().ID;
  if (!env.store.SaveSettings(set).ok()) return nullptr;
  env.timings.candidateFirst = 10s;
  env.timings.candidateNext = 8s;
  env.timings.probe = 4s;
  env.timings.probeGap = 20ms;
  env.timings.closeCore = 8s;
  env.adjust = [&kit](Deps& d) {
    d.network = &sysnet::System();
    d.engine = kit.startOptions();
    core::Endpoints e = testing::DaemonEnv::LoopbackEndpoints();
    core::Endpoints k = kit.endpoints();
    e.connectivityHTTPS = k.connectivityHTTPS;
    e.connectivityHTTP = k.connectivityHTTP;
    e.tunnelDNS = k.tunnelDNS;
    d.endpoints = e;
    d.extraCAFile = kit.caFile();
    d.exit = [](int) {};
  };
  return env.make();
}

ipc::Request Op(const char* name) {
  ipc::Request r;
  r.Op = name;
  return r;
}

// Args: profiles, guard (0/1), reconnect (0: from "off", 1: while on).
void BM_Connect(benchmark::State& state) {
  std::string why;
  auto kit = engine::testing::TunEnv::Create(1, &why);
  if (!kit) {
    state.SkipWithError(("no tunnel kit: " + why).c_str());
    return;
  }
  const bool reconnect = state.range(2) != 0;
  testing::DaemonEnv env;
  TraceSums connects, teardowns;
  std::string failed;
  // Everything the daemon does happens on threads of the client namespace.
  kit->InVoid([&] {
    auto d = TunnelDaemon(*kit, env, static_cast<int>(state.range(0)), state.range(1) != 0);
    if (!d) {
      failed = "no daemon";
      return;
    }
    testing::DaemonPeer peer(*d);
    peer.setWant(true);
    if (reconnect && (!peer.connect().ok() || peer.state() != State::On)) failed = "first connect: " + peer.lastErr();
    for (auto _ : state) {
      if (!failed.empty()) break;
      auto t0 = std::chrono::steady_clock::now();
      net::Error e = peer.connect();
      double wall = MsSince(t0);
      if (!e.ok() || peer.state() != State::On) {
        failed = "connect: " + peer.lastErr() + "\n" + env.logText();
        break;
      }
      connects.add(d->traces().first, wall);
      if (reconnect) continue;
      state.PauseTiming();
      t0 = std::chrono::steady_clock::now();
      d->Handle(Op("disconnect"));
      wall = MsSince(t0);
      teardowns.add(d->traces().second, wall);
      // The guard's table goes beside the teardown; a connect that comes seconds later, as a
      // user's does, finds it gone.
      if (!net::testing::Eventually([] { return !sysnet::DNSGuardInPlace(); }, 10s)) failed = "the guard stayed";
      peer.setWant(true);
      state.ResumeTiming();
    }
    d->Handle(Op("disconnect"));
    d.reset();
  });
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  connects.report(state, "");
  teardowns.report(state, "td_");
}
BENCHMARK(BM_Connect)
    ->ArgNames({"profiles", "guard", "reconnect"})
    ->ArgsProduct({{40, 1000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);

// One write of session.json (flushed file and folder): a connect makes four of them.
void BM_SessionWrite(benchmark::State& state) {
  testing::DaemonEnv env;
  core::Session s;
  for (auto _ : state) {
    s.Running = !s.Running;
    (void)env.store.SaveSession(s);
  }
}
BENCHMARK(BM_SessionWrite)->Unit(benchmark::kMillisecond)->MinTime(2);

// One write of settings.json, flushed to the disk with its folder.
void BM_FlushedWrite(benchmark::State& state) {
  testing::DaemonEnv env;
  core::Settings s = core::DefaultSettings();
  for (auto _ : state) {
    s.AutoConnect = !s.AutoConnect;
    (void)env.store.SaveSettings(s);
  }
}
BENCHMARK(BM_FlushedWrite)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_StatusWhileBusy(benchmark::State& state) {
  World w;
  testing::DaemonEnv env;
  w.prepare(env);
  auto d = env.make();
  const std::string sock = env.dir.file("s.sock");
  auto listener = ipc::Listen(sock);
  if (!listener.ok()) {
    state.SkipWithError(listener.error().text().c_str());
    return;
  }
  std::shared_ptr<ipc::Listener> l = *listener;
  std::thread server([&] { (void)ipc::Serve(*l, [&](const ipc::Request& r) { return d->Handle(r); }); });

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> load;
  auto call = [&](const char* op, net::Duration limit) {
    ipc::Request r;
    r.Op = op;
    return ipc::Call(net::Context().WithTimeout(limit), r, sock);
  };
  if (state.range(0) != 0) {
    load.emplace_back([&] {
      while (!stop) {
        (void)call("connect", 30s);
        (void)call("disconnect", 30s);
        ++rounds;
      }
    });
    load.emplace_back([&] {
      while (!stop) (void)call("ping", 60s);
    });
  }
  std::vector<double> lat;
  int failures = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok;
    if (state.range(1) != 0) {
      ipc::Request q;
      q.Op = "status";
      ok = d->Handle(q).OK;
    } else {
      auto r = call("status", 10s);
      ok = r.ok() && r->OK;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) ++failures;
    lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  stop = true;
  for (auto& t : load) t.join();
  l->Close();
  server.join();
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  state.counters["failures"] = failures;
  state.counters["connects"] = rounds.load();
}
BENCHMARK(BM_StatusWhileBusy)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(5);

}  // namespace
}  // namespace tervik::service

BENCHMARK_MAIN();
