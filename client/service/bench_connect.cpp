// "connect" to "on" with the stand-in engine (ready as soon as its ports are open) and a loopback
// probe, beside the two outside pieces it is made of: one engine start and close, one probe. The
// daemon's own share is BM_Connect - BM_EngineStartClose - BM_Probe.
//
// Goal: the daemon's own share under 20 ms. A connect writes the route state and the session four
// times, and the route state once more per Valve network (BM_SessionWrite each; they are not flushed
// to the disk, BM_FlushedWrite shows what that would cost).
#include <benchmark/benchmark.h>

#include "client/core/config.h"
#include "client/core/settings.h"
#include "client/core/subscription.h"
#include "client/engine/engine_testutil.h"
#include "client/engine/tunprobe.h"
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
};

void BM_Connect(benchmark::State& state) {
  World w;
  testing::DaemonEnv env;
  env.adjust = [&](Deps& d) {
    d.endpoints.tunnelDNS = w.endpoints.tunnelDNS;
    d.endpoints.connectivityHTTPS = w.endpoints.connectivityHTTPS;
    d.engine = w.engine();
  };
  secret s;
  s.Profiles = w.profiles;
  (void)env.store.SaveSecret(s);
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
  auto built = core::Build(in);
  engine::StartOptions o = w.engine();
  for (auto _ : state) {
    auto c = engine::Core::Start(net::Context(), built->JSON, {built->Target}, o);
    if (!c.ok()) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    (void)(*c)->Close();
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

}  // namespace
}  // namespace tervik::service

BENCHMARK_MAIN();
