// The warnings scan the daemon runs every 10 s at most: other clients and foreign tunnels, on a
// machine with 500 more processes than usual.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "client/procs/procs.h"
#include "client/sysnet/network.h"

extern char** environ;

namespace {

// Owns the sleeping child processes that fill the process table for as long as the object lives.
class Crowd {
 public:
  explicit Crowd(int n) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    for (int i = 0; i < n; i++) {
      pid_t pid;
      // A failed spawn is skipped, so the crowd can be smaller than n.
      if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~Crowd() {
    // All are killed before the first wait, so the children die in parallel; without the waits
    // they would stay as zombies and be there for the next benchmark's scan.
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

void BM_OtherClientsAndForeign(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto clients = tervik::procs::OtherClients();
    auto tunnels = tervik::sysnet::Foreign("tervik");
    benchmark::DoNotOptimize(clients);
    benchmark::DoNotOptimize(tunnels);
  }
  // Counted while the crowd is still alive and outside the timed loop: the figure covers the
  // machine's other processes too, and shows whether the spawns succeeded.
  state.counters["processes"] = static_cast<double>(tervik::procs::list().size());
}
BENCHMARK(BM_OtherClientsAndForeign)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_Running(benchmark::State& state) {
  Crowd crowd(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tervik::procs::Running());
}
BENCHMARK(BM_Running)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
