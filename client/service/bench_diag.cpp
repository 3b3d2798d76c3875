// The report's log tails: a 10 MB log costs one read of its last 256 KiB (goal: under 5 ms),
// beside reading the whole file as the floor it avoids.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "client/net/testing/tempdir.h"
#include "client/service/daemon_testutil.h"
#include "client/service/diagtext.h"

namespace {

using tervik::net::testing::TempDir;

const std::string& bigLog(const TempDir& tmp) {
  static const std::string path = [&] {
    std::string p = tmp.file("service.log");
    std::ofstream f(p, std::ios::binary);
    std::string line = "2026/12/21 01:20:00 подписка не обновилась: нет ответа от [скрыто]\n";
    while (f.tellp() < 10'000'000) f << line;
    return p;
  }();
  return path;
}

TempDir& dir() {
  static TempDir tmp;
  return tmp;
}

void BM_Tail10MB(benchmark::State& state) {
  const std::string& path = bigLog(dir());
  for (auto _ : state) benchmark::DoNotOptimize(tervik::service::tail(path, 120));
}
BENCHMARK(BM_Tail10MB)->Unit(benchmark::kMillisecond);

void BM_WholeFileRead10MB(benchmark::State& state) {
  const std::string& path = bigLog(dir());
  for (auto _ : state) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    benchmark::DoNotOptimize(ss.str());
  }
}
BENCHMARK(BM_WholeFileRead10MB)->Unit(benchmark::kMillisecond);

// The whole report over a data directory whose service.log is 10 MB: status, settings, session, three
// tails and the redaction of the result.
void BM_Diag10MB(benchmark::State& state) {
  tervik::service::testing::DaemonEnv env;
  {
    std::ofstream f(env.store.path("logs/service.log"), std::ios::binary);
    std::string line = "2026/12/21 01:20:00 подписка https://sub.example/s/0123456789abcdef0123 не обновилась\n";
    while (f.tellp() < 10'000'000) f << line;
  }
  auto d = env.make();
  tervik::ipc::Request req;
  req.Op = "diag";
  for (auto _ : state) benchmark::DoNotOptimize(d->Handle(req));
}
BENCHMARK(BM_Diag10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
