// Cost of the context operations every request pays: a child with a deadline (timer queue entry
// added and removed), a cancellable child, and an onDone registration.
#include <benchmark/benchmark.h>

#include <chrono>

#include "client/net/context.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;

void BM_WithTimeoutDropped(benchmark::State& state) {
  Context parent = Context().WithCancel();
  for (auto _ : state) {
    CancelContext c = parent.WithTimeout(40s);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_WithTimeoutDropped)->Threads(1)->Threads(4);

void BM_WithCancelCancelled(benchmark::State& state) {
  Context parent = Context().WithCancel();
  for (auto _ : state) {
    CancelContext c = parent.WithCancel();
    c.cancel();
  }
}
BENCHMARK(BM_WithCancelCancelled);

void BM_OnDoneAddRemove(benchmark::State& state) {
  CancelContext c = Context().WithCancel();
  for (auto _ : state) {
    OnDone hook(c, [] {});
  }
}
BENCHMARK(BM_OnDoneAddRemove);

}  // namespace
}  // namespace tervik::net

BENCHMARK_MAIN();
