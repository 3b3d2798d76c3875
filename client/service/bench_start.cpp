// Cold start of the real program: `tervik-service debug` with a data directory of its own, from the
// spawn to the moment its socket takes a connection, with nothing stored and with 10,000 stored
// profiles. The floor for the second is parsing the same 10,000 share links in this process (what
// the stored read should cost at most).
//
// Goals: 20 ms to listening with nothing stored; the stored read of 10,000 profiles (the start's
// time over the empty start's) within 1.5x of the floor ("x_floor").
//
// SubscriptionMemory: the same program given a 12,000-profile subscription over loopback HTTPS
// ("set_sub"), then one of 3 profiles in its place: its peak while the large one is read and stored,
// and its private dirty memory after each (goals: after the replace under 12 MB; the peak under 3x
// the memory held with the large one).
//
// Run under `unshare --net` (as root): the start's downloads then fail at once, as they would
// offline, and nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/core/base64.h"
#include "client/core/subscription.h"
#include "client/ipc/pipe.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/service/host.h"
#include "client/service/store.h"

extern char** environ;

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string hex(uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = kHex[v & 15];
  return out;
}

// A subscription's worth of links, a third each of VLESS REALITY, Shadowsocks and Hysteria2, with
// Cyrillic names.
std::string links(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto u = static_cast<uint32_t>(i);
    std::string host = "203.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
    std::string name = "%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F%20" + std::to_string(i) + "%20%C2%B7%20";
    switch (i % 3) {
      case 0:
        out += "vless://" + hex(u * 2654435761u, 8) + "-" + hex(u, 4) + "-4" + hex(u >> 4, 3) + "-a" + hex(u * 7, 3) +
               "-" + hex(u * 40503u, 8) + hex(u, 4) + "@" + host +
               ":443?type=tcp&security=reality&sni=www.microsoft.com&fp=chrome&pbk=" + hex(u * 2246822519u, 8) +
               "Rk3vQ9sLxT2mWc7bZ1nHy5dUeJo-8_qPzXa&sid=" + hex(u, 8) + "&flow=xtls-rprx-vision#" + name + "VLESS";
        break;
      case 1:
        out += "ss://" +
               core::Base64Encode("chacha20-ietf-poly1305:" + hex(u * 3266489917u, 8) + "pass",
                                  core::Base64Alphabet::URLSafe, false) +
               "@" + host + ":8388#" + name + "Shadowsocks";
        break;
      default:
        out += "hysteria2://" + hex(u * 668265263u, 8) + "-auth@" + host +
               ":8443/?sni=cdn.example.com&obfs=salamander" + "&obfs-password=" + hex(u, 8) + "#" + name + "Hysteria";
    }
    out += "\n";
  }
  return out;
}

// Whether something listens on the socket at path.
bool listening(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// `tervik-service debug` on dir, its output dropped; waits until its socket takes a connection.
struct Program {
  pid_t pid = -1;
  double listenSeconds = -1;  // from the spawn; negative when it did not listen within 10 s

  Program(net::testing::TempDir& dir, const std::vector<std::string>& extra = {}) {
    const std::string exe = programDir() + "/tervik-service";
    const std::string sock = dir.file("s.sock");
    ::unlink(sock.c_str());
    std::vector<std::string> args{exe, "debug", "--data", dir.file("data"), "--socket", sock, "--key", dir.file("key")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid = -1;
      return;
    }
    for (auto deadline = start + 10s; Clock::now() < deadline; std::this_thread::sleep_for(50us)) {
      if (listening(sock)) {
        listenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        break;
      }
    }
  }
  ~Program() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// Seconds from the spawn of `tervik-service debug` on dir to its socket taking a connection; a
// negative number when it did not within 10 s.
double startSeconds(net::testing::TempDir& dir) { return Program(dir).listenSeconds; }

double emptyStart = 0;  // the mean of BM_ColdStart/0, for the share of the stored read
double parseFloor = 0;  // the mean of BM_ParseSameLinks

// The floor: parsing the same 10,000 links in this process.
void BM_ParseSameLinks(benchmark::State& state) {
  const std::string body = links(static_cast<int>(state.range(0)));
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(core::ParseBody(body));
  parseFloor = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
  state.counters["profiles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseSameLinks)->Arg(10000)->Unit(benchmark::kMillisecond);

// range(0) stored profiles, read back by the program as it starts.
void BM_ColdStart(benchmark::State& state) {
  net::testing::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  if (n > 0) {
    auto store = openStore(dir.file("data"), dir.file("key"));
    secret s;
    s.Sub = "https://127.0.0.1:9/sub";
    s.Profiles = core::ParseBody(links(n)).first;
    if (!store.ok() || !store->SaveSecret(s).ok()) state.SkipWithError("the subscription was not stored");
  }
  double total = 0;
  for (auto _ : state) {
    double s = startSeconds(dir);
    if (s < 0) {
      state.SkipWithError("tervik-service did not listen within 10 s");
      break;
    }
    total += s;
    state.SetIterationTime(s);
  }
  const double mean = state.iterations() ? total / double(state.iterations()) : 0;
  if (n == 0) emptyStart = mean;
  state.counters["profiles"] = n;
  state.counters["start_ms"] = mean * 1e3;
  if (n > 0 && emptyStart > 0) {
    state.counters["stored_read_ms"] = (mean - emptyStart) * 1e3;
    if (parseFloor > 0) state.counters["x_floor"] = (mean - emptyStart) / parseFloor;
  }
}
BENCHMARK(BM_ColdStart)->Arg(0)->Arg(10000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The stored read alone, in this process: Store::Secret of the same 10,000 profiles, decryption
// included.
void BM_StoredRead(benchmark::State& state) {
  net::testing::TempDir dir;
  auto store = openStore(dir.file("data"), dir.file("key"));
  secret s;
  s.Sub = "https://127.0.0.1:9/sub";
  s.Profiles = core::ParseBody(links(static_cast<int>(state.range(0)))).first;
  if (!store.ok() || !store->SaveSecret(s).ok()) state.SkipWithError("the subscription was not stored");
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(store->Secret());
  const double mean = std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
  if (parseFloor > 0) state.counters["x_floor"] = mean / parseFloor;
}
BENCHMARK(BM_StoredRead)->Arg(10000)->Unit(benchmark::kMillisecond);

// A "Name:   N kB" line of /proc/<pid>/<file>, in MB; -1 when missing.
double procMB(pid_t pid, const std::string& name, const char* file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return -1;
}

void BM_SubscriptionMemory(benchmark::State& state) {
  const std::string big =
      core::Base64Encode(links(static_cast<int>(state.range(0))), core::Base64Alphabet::Standard, true);
  const std::string small = links(3);
  net::testing::HttpsServer srv;
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& r) { r.set_content(big, "text/plain"); });
  srv.server().Get("/small",
                   [&](const httplib::Request&, httplib::Response& r) { r.set_content(small, "text/plain"); });
  srv.start();
  for (auto _ : state) {
    net::testing::TempDir dir;
    Program prog(dir, {"--ca", net::testing::TestCA::Shared().caFile()});
    if (prog.listenSeconds < 0) {
      state.SkipWithError("tervik-service did not listen");
      break;
    }
    auto setSub = [&](const std::string& path) {
      ipc::Request req;
      req.Op = "set_sub";
      req.Sub = srv.url() + path;
      net::CancelContext ctx = net::Context().WithTimeout(60s);
      auto r = ipc::Call(ctx, req, dir.file("s.sock"));
      return r.ok() && r->OK;
    };
    const double startDirty = procMB(prog.pid, "Private_Dirty", "smaps_rollup");
    if (!setSub("/big")) {
      state.SkipWithError("the large subscription was not taken");
      break;
    }
    const double bigDirty = procMB(prog.pid, "Private_Dirty", "smaps_rollup");
    const double bigRss = procMB(prog.pid, "VmRSS");
    const double peak = procMB(prog.pid, "VmHWM");
    if (!setSub("/small")) {
      state.SkipWithError("the small subscription was not taken");
      break;
    }
    std::this_thread::sleep_for(1s);
    state.counters["start_dirty_MB"] = startDirty;
    state.counters["big_dirty_MB"] = bigDirty;
    state.counters["big_rss_MB"] = bigRss;
    state.counters["peak_rss_MB"] = peak;
    state.counters["x_peak"] = peak / bigRss;
    state.counters["replaced_dirty_MB"] = procMB(prog.pid, "Private_Dirty", "smaps_rollup");
    state.counters["replaced_rss_MB"] = procMB(prog.pid, "VmRSS");
  }
  state.counters["profiles"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SubscriptionMemory)->Arg(12000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tervik::service

BENCHMARK_MAIN();
