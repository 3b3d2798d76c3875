// The DNS guard's cost to a connect and a teardown: one install and one removal, in a network
// namespace of the benchmark's own (root).
#include <benchmark/benchmark.h>

#include "client/sysnet/dnsguard.h"
#include "client/sysnet/netns_testutil.h"

namespace {

using tervik::sysnet::testing::NetNs;

void InstallAndRemove(benchmark::State& state) {
  std::string why;
  auto ns = NetNs::Create(&why);
  if (!ns) {
    state.SkipWithError(why.c_str());
    return;
  }
  // The namespace is entered once per run of the loop's body: the guard is installed and removed
  // on the thread that entered it.
  ns->InVoid([&] {
    for (auto _ : state) {
      if (!tervik::sysnet::InstallDNSGuard({}).ok() || !tervik::sysnet::RemoveDNSGuard().ok()) {
        state.SkipWithError("nft refused the guard");
        break;
      }
    }
  });
}
BENCHMARK(InstallAndRemove)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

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
