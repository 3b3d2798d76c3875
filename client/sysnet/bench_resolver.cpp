// The system resolver's cost to a connect and a teardown in its file form: /etc/resolv.conf
// bind-mounted from a file of the benchmark's own in a mount namespace of its own (root), pointed
// in place with its keeper started, and put back with the keeper stopped.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "client/sysnet/resolver.h"

namespace {

using namespace tervik;

void File(benchmark::State& state, bool point) {
  char dir[] = "/tmp/tervik-bench-XXXXXX";
  if (geteuid() != 0 || !mkdtemp(dir)) {
    state.SkipWithError("needs root and a temporary folder");
    return;
  }
  const std::string src = std::string(dir) + "/resolv.conf";
  std::ofstream(src) << "nameserver 192.168.1.1\nsearch lan\n";
  std::thread t([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(src.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      state.SkipWithError("no mount namespace");
      return;
    }
    sysnet::Resolver r(sysnet::ResolverHost{.nsswitch = std::string(dir) + "/none"});
    auto save = [](const sysnet::ResolverRecord&) { return net::Error(); };
    for (auto _ : state) {
      if (!point) state.PauseTiming();
      auto got = r.Point({"tervik", "172.19.0.2", nullptr}, {}, save);
      if (!got.err.ok()) {
        state.SkipWithError(got.err.text().c_str());
        break;
      }
      if (point) state.PauseTiming();
      if (!point) state.ResumeTiming();
      r.Restore(got.rec);
      if (point) state.ResumeTiming();
    }
  });
  t.join();
  std::remove(src.c_str());
  rmdir(dir);
}
void Point(benchmark::State& state) { File(state, true); }
void Restore(benchmark::State& state) { File(state, false); }
BENCHMARK(Point)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();
BENCHMARK(Restore)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
