// The DNS guard's cost to a connect and a teardown: one install and one removal, in a network
// namespace of the benchmark's own (root).
#include <benchmark/benchmark.h>

#include "client/sysnet/dnsguard.h"
#include "client/sysnet/netns_testutil.h"

namespace {

using tervik::sysnet::testing::NetNs;

// What a connect and a teardown each pay: `install` times the install (on no table, as after a
// teardown), else the removal (of an installed guard).
void Guard(benchmark::State& state, bool install) {
  std::string why;
  auto ns = NetNs::Create(&why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The guard is installed and removed on the thread that entered the namespace.
  ns->InVoid([&] {
    for (auto _ : state) {
      if (!install) {
        state.PauseTiming();
        if (!tervik::sysnet::InstallDNSGuard({}).ok()) state.SkipWithError("nft refused the guard");
        state.ResumeTiming();
      }
      if (!(install ? tervik::sysnet::InstallDNSGuard({}) : tervik::sysnet::RemoveDNSGuard()).ok()) {
        state.SkipWithError("nft refused the guard");
        break;
      }
      if (install) {
        state.PauseTiming();
        tervik::sysnet::RemoveDNSGuard();
        state.ResumeTiming();
      }
    }
  });
}
void Install(benchmark::State& state) { Guard(state, true); }
void Remove(benchmark::State& state) { Guard(state, false); }
BENCHMARK(Install)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(Remove)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// The check at every start and for the checklist.
void InPlaceCheck(benchmark::State& state) {
  std::string why;
  auto ns = NetNs::Create(&why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  ns->InVoid([&] {
    for (auto _ : state) benchmark::DoNotOptimize(tervik::sysnet::DNSGuardInPlace());
  });
}
BENCHMARK(InPlaceCheck)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
