// Engine benchmarks over Debian's v2ray.
//
// PingAll40: 40 outbounds against a connectivity check that adds 50 ms to every answer. With 4 at a
// time and 4 sequential requests per outbound the floor is 10 rounds x 4 x 50 ms = 2 s; the counter
// "x_floor" is the measured time over that floor (goal: at most 1.15).
//
// StartToReady vs EngineAlone: Core::Start until every inbound accepts, beside the same engine
// started by hand and polled every millisecond; the difference is the adapter's own overhead.
// StartToReadyFake: the same start over the stand-in engine.
// StartBuilt/N: a built configuration of N profiles with its N+2 dial inbounds, from the build to
// every inbound answering, and the close.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/engine/core.h"
#include "client/engine/engine_testutil.h"
#include "client/net/testing/servers.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tervik::core::Json;
using tervik::engine::Core;
using tervik::engine::StartOptions;
namespace t = tervik::engine::testing;

void PingAll40(benchmark::State& state) {
  tervik::net::testing::HttpServer srv;
  // The engine keeps a closed client's upstream half-open for a while; without this every such
  // connection would hold one of the server's threads waiting for a next request.
  srv.server().set_keep_alive_max_count(1);
  srv.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(50ms);  // a far server's answer time
    res.status = 204;
  });
  srv.start();
  std::vector<Json> outs;
  std::vector<std::string> tags;
  for (int i = 0; i < 40; ++i) {
    tags.push_back("out" + std::to_string(i));
    outs.push_back(t::Freedom(tags.back()));
  }
  StartOptions o;
  o.launcher = t::V2ray();
  o.endpoints.connectivityHTTP = srv.url() + "/generate_204";
  auto core = Core::Start(tervik::net::Context(), t::Config(outs), tags, o);
  if (!core) {
    state.SkipWithError(core.error().text().c_str());
    return;
  }
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto got = (*core)->PingAll(tervik::net::Context(), tags);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    for (const auto& [tag, d] : got) {
      if (d == tervik::engine::kNoAnswer) state.SkipWithError(("no answer from " + tag).c_str());
    }
  }
  state.counters["x_floor"] = total / runs / 2.0;
  (*core)->Close();
}
BENCHMARK(PingAll40)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::string SmallConfig() { return t::Config({t::Freedom("direct"), t::Freedom("other")}); }

// Starts and closes the engine given by the launcher; only the start is timed.
void StartAndClose(benchmark::State& state, StartOptions o) {
  for (auto _ : state) {
    auto core = Core::Start(tervik::net::Context(), SmallConfig(), {"direct", "other"}, o);
    state.PauseTiming();
    if (!core) {
      state.SkipWithError(core.error().text().c_str());
      break;
    }
    (*core)->Close();
    state.ResumeTiming();
  }
}

void StartToReady(benchmark::State& state) {
  StartOptions o;
  o.launcher = t::V2ray();
  StartAndClose(state, o);
}
BENCHMARK(StartToReady)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The adapter over the stand-in engine, which is up about as soon as it runs: close to the
// adapter's own cost (spawn, configuration, readiness polling) plus one small process start.
void StartToReadyFake(benchmark::State& state) {
  StartOptions o;
  o.launcher = t::Fake("serve");
  StartAndClose(state, o);
}
BENCHMARK(StartToReadyFake)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The same engine, configuration and three inbounds, started by hand and polled every millisecond.
void StartBuilt(benchmark::State& state) {
  tervik::core::BuildInput in;
  for (int i = 0; i < state.range(0); ++i) {
    tervik::core::Profile p;
    p.ID = std::to_string(1000000000 + i);
    p.Outbound = Json{{"protocol", "freedom"}};
    in.Profiles.push_back(p);
  }
  in.Settings = tervik::core::DefaultSettings();
  StartOptions o;
  o.launcher = t::V2ray();
  for (auto _ : state) {
    auto c = Core::Start(tervik::net::Context(), in, o);
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      return;
    }
    (void)c->core->Close();
  }
}
BENCHMARK(StartBuilt)->Arg(40)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void EngineAlone(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Json cfg = Json::parse(SmallConfig());
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
      ports.push_back(t::UnusedPort());
      cfg["inbounds"].push_back(Json{{"tag", "in" + std::to_string(i)},
                                     {"protocol", "socks"},
                                     {"listen", "127.0.0.1"},
                                     {"port", ports.back()},
                                     {"settings", {{"auth", "noauth"}, {"udp", false}}}});
    }
    std::string text = tervik::core::Dump(cfg);
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = t::V2ray();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    state.ResumeTiming();

    pid_t pid;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    close(in[0]);
    (void)!write(in[1], text.data(), text.size());
    close(in[1]);
    // Looked at every millisecond, the resolution of this measurement; an engine that never listens
    // ends the run instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    bool up = true;
    for (int p : ports) {
      while (!(up = Accepts(p)) && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }

    state.PauseTiming();
    if (!up) state.SkipWithError("the engine did not open its inbounds");
    posix_spawn_file_actions_destroy(&fa);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
}
BENCHMARK(EngineAlone)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
