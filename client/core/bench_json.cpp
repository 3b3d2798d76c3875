// The bounded reader against the library's own on an ordinary outside document (a Valve relay
// answer of 150 points of presence), and on one object of many keys, where the library's ordered
// object is quadratic. Goal: the bounded reader within 1.5x of Json::parse on the first, linear on
// the second.
#include <benchmark/benchmark.h>

#include <string>

#include "client/core/json.h"

using namespace tervik::core;

namespace {

std::string relayAnswer() {
  Json pops = Json::object();
  for (int p = 0; p < 150; ++p) {
    Json relays = Json::array();
    for (int r = 0; r < 6; ++r) {
      relays.push_back(
          {{"ipv4", "155.133." + std::to_string(p) + "." + std::to_string(r)}, {"port_range", {27015, 27060}}});
    }
    pops["pop" + std::to_string(p)] = {{"desc", "Somewhere"}, {"geo", {4.9, 52.3}}, {"relays", relays}};
  }
  return Dump(Json{{"revision", 1700000000}, {"pops", pops}});
}

std::string manyKeys(int n) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\":0,";
  t += "\"op\":\"status\"}";
  return t;
}

void BM_ParseBoundedRelays(benchmark::State& state) {
  const std::string text = relayAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(ParseBounded(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseBoundedRelays);

void BM_JsonParseRelays(benchmark::State& state) {
  const std::string text = relayAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text, nullptr, false));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonParseRelays);

void BM_ParseBoundedManyKeys(benchmark::State& state) {
  const std::string text = manyKeys(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ParseBounded(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseBoundedManyKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// The library's reader for comparison, kept to sizes it finishes.
void BM_JsonParseManyKeys(benchmark::State& state) {
  const std::string text = manyKeys(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text, nullptr, false));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JsonParseManyKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity();

}  // namespace

BENCHMARK_MAIN();
