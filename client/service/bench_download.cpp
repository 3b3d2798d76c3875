// The installer download as applyUpdate does it (DownloadToFile: a fresh client, the body written
// to a file piece by piece), 100 MiB from a loopback HTTPS server, with the SHA-256 computed while
// downloading and without it; the difference is the hash's share. The file is not synced (the sync
// is applyUpdate's next step and costs the same either way).
//
// Goal: hashed download at least 80% of sha256sum's throughput over the same file from the page
// cache; "vs_sha256sum" in BM_DownloadHashed is that ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "client/core/update.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/tempdir.h"
#include "client/service/download.h"

extern char** environ;

namespace tervik::service {
namespace {

constexpr size_t kSize = size_t(100) << 20;
constexpr const char* kPath = "/app/linux/tervik-setup.deb";

struct Maker {
  std::string body;
  std::string sum;
  net::testing::HttpsServer https;
  Maker() {
    std::mt19937_64 rng(7);
    body.resize(kSize);
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&body[i], &v, 8);
    }
    sum = core::Sha256Hex(body);
    https.server().Get(kPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/vnd.debian.binary-package",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, std::min<size_t>(length, 1 << 16));
                               });
    });
    https.start();
  }
  std::string url() const { return https.url() + kPath; }
};

Maker& maker() {
  static Maker m;
  return m;
}

bool runSha256sum(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"sha256sum", path.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {}
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void download(benchmark::State& state, bool hashed) {
  Maker& m = maker();
  net::testing::TempDir dir;
  const std::string file = dir.file("tervik-setup.deb");
  net::ClientOptions o;
  o.extraCAFile = net::testing::TestCA::Shared().caFile();
  o.noReuse = true;
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A fresh client per download, as applyUpdate makes one.
    net::Client client(o);
    core::Sha256 sum;
    auto got = DownloadToFile(client, net::Context(), m.url(), file, core::kMaxInstallerBody, hashed ? &sum : nullptr);
    std::string digest;
    if (hashed) {
      auto d = sum.HexDigest();
      if (d.ok()) digest = *d;
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!got.ok() || got->status != 200 || got->bytes != kSize) {
      state.SkipWithError("download failed");
      break;
    }
    if (hashed && digest != m.sum) {
      state.SkipWithError("wrong sum");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
  state.counters["best_MiB/s"] = 100.0 / best;
  if (hashed) {
    double theirs = 1e9;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!runSha256sum(file)) return;
      theirs = std::min(theirs, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["sha256sum_MiB/s"] = 100.0 / theirs;
    state.counters["vs_sha256sum"] = theirs / best;
  }
}

void BM_DownloadHashed(benchmark::State& state) { download(state, true); }
void BM_DownloadPlain(benchmark::State& state) { download(state, false); }
BENCHMARK(BM_DownloadPlain)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DownloadHashed)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
}  // namespace tervik::service

BENCHMARK_MAIN();
