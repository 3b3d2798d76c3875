// Start to first paint of the real program under Xvfb, and its resident memory (the program and the
// web engine's processes), beside a bare WebKitGTK window showing an empty page.
//
// Runs in a network namespace of its own (root), so the program's built-in hosts are not reached.
#include <sched.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "client/net/testing/tempdir.h"

#include "app/desktop_testutil.h"

namespace {

using namespace tervik::app::testing;
namespace fs = std::filesystem;

// The shared surroundings of the benchmarks: X server, session bus and service, started in that
// order because each environment variable must be set before the children that inherit it. If a
// pipe cannot be made, x stays null and run() reports it.
struct Desktop {
  Desktop() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    // With -displayfd the server picks a free display number and writes it to the pipe; "99"
    // becomes ":99".
    xvfb = Child({which("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, p[1]);
    ::close(p[1]);
    display = ":" + readLine(p[0], 10s);
    ::close(p[0]);
    ::setenv("DISPLAY", display.c_str(), 1);
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    bus = Child({which("dbus-daemon"), "--session", "--nofork", "--nosyslog", "--print-address=1"}, p[1]);
    ::close(p[1]);
    std::string addr = readLine(p[0], 10s);
    ::close(p[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    sock = dir.file("s.sock");
    svc = Child({binDir() + "/client/service/tervik-service", "debug", "--data", dir.file("data"), "--socket", sock,
                 "--key", dir.file("key")});
    // The socket file shows that the service is up, so its start is not counted in the first
    // measurement.
    Eventually([&] { return fs::exists(sock); }, 10s);
    x = openDisplay(display);
  }
  // Runs before the members are destroyed, so the connection closes while the X server child still
  // exists.
  ~Desktop() {
    if (x) XCloseDisplay(x);
  }
  tervik::net::testing::TempDir dir;
  std::string display, sock;
  Child xvfb, bus, svc;
  Display* x = nullptr;
};

// Built on first use, which is after main() has entered the network namespace and set
// TERVIK_TEST_BIN.
Desktop& desktop() {
  static Desktop d;
  return d;
}

// Gives 0 when the process has gone or has no VmRSS line.
long rssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The resident memory of pid and all its descendants, in KiB.
long treeRssKiB(int pid) {
  long total = rssKiB(pid);
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    // The command name stands in brackets and may itself hold spaces or ')', so fields are read
    // after the last one: "42 (a) b) S 7" gives state S and parent 7.
    auto close = s.rfind(')');
    int ppid = 0;
    char state;
    if (close != std::string::npos && sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      total += treeRssKiB(std::stoi(name));
  }
  return total;
}

void run(benchmark::State& state, const std::vector<std::string>& argv) {
  auto& d = desktop();
  if (!d.x) {
    state.SkipWithError("no X server");
    return;
  }
  long ui = 0, tree = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Child c(argv);
    bool painted = Eventually([&] {
      // A mapped window may still be blank, so it counts as painted only with more than 50 drawn
      // pixels.
      auto w = findWindow(d.x);
      return w && w->viewable && drawnPixels(d.x, w->id, w->width, w->height) > 50;
    }, 30s);
    auto t1 = std::chrono::steady_clock::now();
    if (!painted) {
      state.SkipWithError("no first paint");
      break;
    }
    // Manual timing records just start to paint; the one-second pause and the shutdown below stay
    // out of the result.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::this_thread::sleep_for(1s);  // settled memory, after the page's first calls
    ui = rssKiB(c.pid());
    tree = treeRssKiB(c.pid());
    c.stop();
    // Otherwise the next round could find the old window and report a paint at once.
    Eventually([&] { return !findWindow(d.x); }, 5s);
  }
  // Memory figures are those of the last completed round, not an average.
  state.counters["ui_MiB"] = static_cast<double>(ui) / 1024;
  state.counters["all_MiB"] = static_cast<double>(tree) / 1024;
}

void BM_TervikFirstPaint(benchmark::State& state) {
  run(state, {binDir() + "/app/tervik", "--socket", desktop().sock});
}
void BM_BareWebViewFirstPaint(benchmark::State& state) { run(state, {binDir() + "/app/bare_webview"}); }

BENCHMARK(BM_TervikFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebViewFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must precede any child process, since children inherit the namespace. A new one starts with
  // loopback down, so it is brought up here.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "bench_window needs root for a private network namespace\n");
    return 1;
  }
  if (!std::getenv("TERVIK_TEST_BIN")) {
    // build/app/bench_window -> build
    auto self = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    ::setenv("TERVIK_TEST_BIN", self.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
