// Start to first paint of the real program under Xvfb, and its resident memory (the program and the
// web engine's processes), beside a bare WebKitGTK window showing an empty page; and the processor
// time the program and its web processes spend while the window is shown and nobody touches it.
//
// Runs in a network namespace of its own (root), so the program's built-in hosts are not reached.
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// Whether the window shows drawn pixels in its top `height` rows (all of it when 0): the bare
// window's text line sits there, on the same dark ground the program's window has before its page.
bool drawn(Display* x, int height) {
  auto w = findWindow(x);
  return w && w->viewable && drawnPixels(x, w->id, w->width, height > 0 ? std::min(height, w->height) : w->height) > 50;
}

void run(benchmark::State& state, const std::vector<std::string>& argv, int area = 0) {
  auto& d = desktop();
  if (!d.x) {
    state.SkipWithError("no X server");
    return;
  }
  long ui = 0, tree = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Child c(argv);
    bool painted = Eventually([&] { return drawn(d.x, area); }, 30s);
    auto t1 = std::chrono::steady_clock::now();
    if (!painted) {
      state.SkipWithError("no first paint");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    std::this_thread::sleep_for(1s);  // settled memory, after the page's first calls
    ui = rssKiB(c.pid());
    tree = treeRssKiB(c.pid());
    c.stop();
    Eventually([&] { return !findWindow(d.x); }, 5s);
  }
  state.counters["ui_MiB"] = static_cast<double>(ui) / 1024;
  state.counters["all_MiB"] = static_cast<double>(tree) / 1024;
}

// A /proc file's text; empty when the process is gone (reading a vanished one fails mid-way).
std::string procText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Processor ticks (user and system) of pid alone.
long long ownTicks(int pid) {
  long long total = 0;
  std::string s = procText("/proc/" + std::to_string(pid) + "/stat");
  auto close = s.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; in >> field; i++) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) {
        stime = std::stoll(field);
        break;
      }
    }
    total += utime + stime;
  }
  return total;
}

// Processor ticks of pid and its descendants.
long long treeTicks(int pid) {
  long long total = ownTicks(pid);
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string t = procText(e.path() / "stat");
    auto c = t.rfind(')');
    int ppid = 0;
    char state;
    if (c != std::string::npos && sscanf(t.c_str() + c + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      total += treeTicks(std::stoi(name));
  }
  return total;
}

// The share of one core the program's processes use while the window is shown and idle: the page
// has settled for 3 s, then 10 s are counted. "hidden" counts the same after the window was hidden.
void idle(benchmark::State& state, bool hide) {
  auto& d = desktop();
  if (!d.x) {
    state.SkipWithError("no X server");
    return;
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double share = 0, own = 0;
  for (auto _ : state) {
    Child c({binDir() + "/app/tervik", "--socket", d.sock});
    bool painted = Eventually([&] { return drawn(d.x, 0); }, 30s);
    if (!painted) {
      state.SkipWithError("no first paint");
      break;
    }
    if (hide) {
      auto w = findWindow(d.x);
      if (w) closeWindow(d.x, w->id);  // the close button hides the window
      Eventually(
          [&] {
            auto v = findWindow(d.x);
            return !v || !v->viewable;
          },
          5s);
    }
    std::this_thread::sleep_for(3s);  // past the start's own work
    long long t0 = treeTicks(c.pid()), o0 = ownTicks(c.pid());
    auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);  // the idle stretch measured
    long long t1 = treeTicks(c.pid()), o1 = ownTicks(c.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    share = static_cast<double>(t1 - t0) / hz / wall * 100;
    own = static_cast<double>(o1 - o0) / hz / wall * 100;
    state.SetIterationTime(wall);
    c.stop();
    Eventually([&] { return !findWindow(d.x); }, 5s);
  }
  state.counters["cpu_pct"] = share;
  state.counters["window_pct"] = own;       // the window's own process
  state.counters["web_pct"] = share - own;  // the web engine's processes
}

void BM_TervikFirstPaint(benchmark::State& state) {
  run(state, {binDir() + "/app/tervik", "--socket", desktop().sock});
}
// The bare window's one line of text lies within its top 80 rows.
void BM_BareWebViewFirstPaint(benchmark::State& state) { run(state, {binDir() + "/app/bare_webview"}, 80); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A number after `key":` in text, or -1.
double field(const std::string& text, const std::string& key) {
  auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + key.size() + 3, nullptr);
}

// The page's own marks: it prints them (milliseconds since its navigation started) once its first
// status has come back and the view that status chose has been drawn (until then the page shows only
// its sky, which the pixel test above already counts as drawn); the web engine writes console output
// to standard error under --automation.
void BM_TervikPageMarks(benchmark::State& state) {
  auto& d = desktop();
  if (!d.x) {
    state.SkipWithError("no X server");
    return;
  }
  std::string out = d.dir.file("marks.txt");
  std::vector<double> nav, paint, script, status, view;
  for (auto _ : state) {
    auto t0 = std::chrono::system_clock::now();
    Child c({binDir() + "/app/tervik", "--socket", d.sock, "--automation"}, -1, out);
    bool painted = Eventually([&] { return drawn(d.x, 0); }, 30s);
    auto t1 = std::chrono::system_clock::now();
    std::string text;
    bool marked = Eventually(
        [&] {
          std::ifstream f(out);
          text.assign(std::istreambuf_iterator<char>(f), {});
          return text.find("tervik-marks") != std::string::npos &&
                 text.find('}', text.find("tervik-marks")) != std::string::npos;
        },
        30s);
    if (!painted || !marked) {
      state.SkipWithError("no first paint or no marks");
      break;
    }
    text = text.substr(text.find("tervik-marks"));
    double origin = field(text, "origin");
    double start = std::chrono::duration<double, std::milli>(t0.time_since_epoch()).count();
    double shown = std::chrono::duration<double, std::milli>(t1.time_since_epoch()).count();
    nav.push_back(origin - start);
    paint.push_back(shown - origin);
    script.push_back(field(text, "script"));
    status.push_back(field(text, "status"));
    view.push_back(field(text, "view"));
    state.SetIterationTime((shown - start) / 1000);
    c.stop();
    Eventually([&] { return !findWindow(d.x); }, 5s);
  }
  state.counters["nav_ms"] = median(nav);        // program start to navigation start
  state.counters["paint_ms"] = median(paint);    // navigation start to the first drawn frame
  state.counters["script_ms"] = median(script);  // navigation start to the page's script running
  state.counters["status_ms"] = median(status);  // navigation start to the first status answer
  state.counters["view_ms"] = median(view);      // navigation start to the first frame drawn with its view
}

void BM_TervikShownIdleCPU(benchmark::State& state) { idle(state, false); }
void BM_TervikHiddenIdleCPU(benchmark::State& state) { idle(state, true); }

BENCHMARK(BM_TervikShownIdleCPU)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TervikHiddenIdleCPU)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_TervikFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebViewFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TervikPageMarks)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
