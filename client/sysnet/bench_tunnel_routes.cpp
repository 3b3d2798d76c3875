// The tunnel's own routes' cost to a connect and a teardown: the halves, the IPv6 blocks and the
// rp_filter change put in place and taken back, in a network namespace of the benchmark's own
// (root) with a physical default route and the engine's device up.
#include <benchmark/benchmark.h>

#include <memory>

#include "client/sysnet/netns_testutil.h"
#include "client/sysnet/route.h"

namespace {

using namespace tervik;
using sysnet::testing::NetNs;
using sysnet::testing::TunAttach;

void Tunnel(benchmark::State& state, bool add) {
  std::string why;
  auto ns = NetNs::Create(&why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!ns->Veth("va", "vb", "10.10.1.1/24") || !ns->Tun("tervik") ||
      !ns->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va"}) ||
      !ns->Sysctl("net/ipv4/conf/all/rp_filter", "1") || !ns->Sysctl("net/ipv6/conf/all/disable_ipv6", "0")) {
    state.SkipWithError("the namespace's links did not come up");
    return;
  }
  ns->InVoid([&] {
    TunAttach carrier("tervik");
    if (!carrier.ok() || !ns->Ip({"link", "set", "tervik", "up"})) {
      state.SkipWithError("no tun device");
      return;
    }
    auto save = [](const sysnet::TunnelRecord&) { return net::Error(); };
    sysnet::TunnelSpec spec{"tervik", "va", false};
    for (auto _ : state) {
      if (!add) state.PauseTiming();
      auto got = sysnet::AddTunnelRoutes(net::Context(), spec, {}, save);
      if (!got.err.ok()) {
        state.SkipWithError(got.err.text().c_str());
        break;
      }
      if (add) state.PauseTiming();
      if (!add) state.ResumeTiming();
      sysnet::RemoveTunnelRoutes(got.rec);
      if (add) state.ResumeTiming();
    }
  });
}
void Add(benchmark::State& state) { Tunnel(state, true); }
void Remove(benchmark::State& state) { Tunnel(state, false); }
BENCHMARK(Add)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(Remove)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
