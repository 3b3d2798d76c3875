// "connect" to "on" with the stand-in engine (ready as soon as its ports are open) and a loopback
// probe, beside the two outside pieces it is made of: one engine start and close, one probe. The
// daemon's own share is BM_Connect - BM_EngineStartClose - BM_Probe.
//
// StatusWhileBusy: "status" idle (first arg 0) and while one client connects and disconnects and
// another measures the profiles without pause (first arg 1); over the local socket (second arg 0)
// or straight into the handler (second arg 1), which shows the daemon's locks apart from the
// socket's scheduling. Goal: p99 busy within 2x of p99 idle.
//
// Goal: the daemon's own share under 20 ms. A connect writes the route state and the session four
// times, and the route state once more per Valve network (BM_SessionWrite each; they are not flushed
// to the disk, BM_FlushedWrite shows what that would cost).
#include <benchmark/benchmark.h>
#include <thread>
#include <atomic>
#include <algorithm>

#include "client/core/config.h"
#include "client/core/settings.h"
#include "client/core/subscription.h"
#include "client/engine/engine_testutil.h"
#include "client/engine/tunprobe.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/testca.h"
#include "client/service/daemon.h"
#include "client/service/daemon_testutil.h"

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

void BM_Connect(benchmark::State& state) {
  World w;
  testing::DaemonEnv env;
  w.prepare(env);
  // Arg 1: Valve goes direct (the default), so the connect also adds the built-in Valve networks,
  // each after a flushed write of the route state.
  auto d = env.make();
  testing::DaemonPeer peer(*d);
  peer.setValveDirect(state.range(0) != 0);
  peer.setWant(true);
  for (auto _ : state) {
    // Each connect first takes the previous tunnel down, as a reconnect does.
    if (!peer.connect().ok() || peer.state() != State::On) {
      state.SkipWithError("connect did not reach on");
      break;
    }
  }
  peer.teardown();
}
BENCHMARK(BM_Connect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_EngineStartClose(benchmark::State& state) {
  World w;
  core::BuildInput in;
  in.Profiles = w.profiles;
  in.TUN = true;
  engine::StartOptions o = w.engine();
  for (auto _ : state) {
    // As a connect starts it: written with fresh dial inbounds, handed over as it stands.
    auto c = engine::Core::Start(net::Context(), in, o);
    if (!c.ok()) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    (void)c->core->Close();
  }
}
BENCHMARK(BM_EngineStartClose)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_Probe(benchmark::State& state) {
  World w;
  std::string ca = net::testing::TestCA::Shared().caFile();
  for (auto _ : state) {
    if (!engine::probe(net::Context(), w.endpoints, ca).ok()) {
      state.SkipWithError("probe failed");
      break;
    }
  }
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond)->MinTime(3);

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
