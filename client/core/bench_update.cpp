// SHA-256 of a 100 MiB installer-sized file through Sha256 fed in download-sized pieces, beside the
// system's sha256sum over the same file (both read it from the page cache). Goal: Sha256 at least
// 80% of sha256sum's throughput; "vs_sha256sum" is that ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "client/core/update.h"
#include "client/net/testing/tempdir.h"

extern char** environ;

namespace tervik::core {
namespace {

constexpr size_t kFileSize = size_t(100) << 20;
// libcurl hands the body over in pieces of at most 16 KiB.
constexpr size_t kPiece = 16384;

// Writes the test file once, in the constructor. The directory object is kept beside the path so
// that it lives as long as the path is used.
struct File {
  net::testing::TempDir dir;
  std::string path;
  File() {
    // The fixed seed gives the same bytes in each run.
    std::mt19937_64 rng(12);
    std::string data(kFileSize, '\0');
    // 100 MiB is a multiple of 8, so whole 64-bit words fill the file with no tail left over.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    path = dir.write("tervik-setup.deb", data);
  }
};

// Built on the first call and shared by both benchmarks, which call it ahead of their timed loops.
const File& file() {
  static const File f;
  return f;
}

// The digest as hex, or an empty string when the file does not open or the digest fails; callers
// tell the two apart by length.
std::string hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Sha256 h;
  std::vector<char> buf(kPiece);
  ssize_t n;
  size_t total = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0 && total < kMaxInstallerBody) {
    h.Update(buf.data(), size_t(n));
    total += size_t(n);
  }
  ::close(fd);
  auto d = h.HexDigest();
  return d.ok() ? *d : "";
}

bool runSha256sum(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The tool prints its digest to descriptor 1, which goes to /dev/null to keep it out of the
  // benchmark's report.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"sha256sum", path.c_str(), nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {}
  // The exit code means something only after a normal exit, so WIFEXITED is asked first; death by
  // a signal counts as failure.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The best of three runs, to damp noise from other processes; starting the process is included. 0
// means the tool could not be run, and the caller then leaves the ratio out.
double secondsOfSha256sum(const std::string& path) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!runSha256sum(path)) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_Sha256Pieces(benchmark::State& state) {
  const std::string& path = file().path;
  hashFile(path);  // page cache warm
  double theirs = secondsOfSha256sum(path);
  double best = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string d = hashFile(path);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // A SHA-256 digest is 32 bytes, so 64 hex digits; the empty string of a failed hashFile is
    // caught here.
    if (d.size() != 64) state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
  // Both sides hash the same file, so the throughput ratio is the times' ratio turned over: 0.30 s
  // for the tool and 0.25 s here give 1.2.
  if (theirs > 0) state.counters["vs_sha256sum"] = theirs / best;
}
BENCHMARK(BM_Sha256Pieces)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Sha256sumTool(benchmark::State& state) {
  const std::string& path = file().path;
  runSha256sum(path);
  for (auto _ : state) {
    if (!runSha256sum(path)) state.SkipWithError("sha256sum did not run");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileSize));
}
// Real time matters here: the hashing happens in a child process, whose work this process's own
// CPU time does not show.
BENCHMARK(BM_Sha256sumTool)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
}  // namespace tervik::core

BENCHMARK_MAIN();
