// The service body on Linux. As a systemd service it reports readiness once the socket listens and
// stops on SIGTERM; "debug" runs the same body in the foreground and stops on Ctrl+C or SIGTERM.
// Sleep and wake-up come from logind's PrepareForSleep signal on the system bus, when there is one.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <iostream>
#include <thread>

#ifdef TERVIK_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#endif

#include "client/engine/core.h"
#include "client/ipc/pipe.h"
#include "client/net/log.h"
#include "client/net/text.h"
#include "client/service/access_linux.h"
#include "client/service/daemon.h"
#include "client/service/host.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

std::atomic<int> crashFd{-1};
// The local time's offset from UTC when the crash log was opened: the fatal-signal handler cannot ask
// for the zone (localtime_r takes locks and may read files), so it adds this to the clock.
std::atomic<long> crashUtcOffset{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long>::is_always_lock_free);

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

void writeBacktrace(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

void onTerminate() {
  int fd = crashFd.load();
  if (fd >= 0) {
    std::string line = terminateLine();
    writeAll(fd, line.data(), line.size());
    writeBacktrace(fd);
  }
  std::abort();
}

// The fatal signals and their lines, formatted when the crash log is opened: the handler only copies
// bytes and calls write(2).
struct SignalLine {
  int sig;
  const char* name;
  char text[160];
  size_t len;
};
SignalLine signalLines[] = {
    {SIGSEGV, "SIGSEGV", {}, 0}, {SIGBUS, "SIGBUS", {}, 0},   {SIGFPE, "SIGFPE", {}, 0},
    {SIGILL, "SIGILL", {}, 0},   {SIGABRT, "SIGABRT", {}, 0},
};
constexpr char kUnknownSignal[] = "аварийное завершение: сигнал ?\n";

void formatSignalLines() {
  for (auto& l : signalLines) {
    const char* what = strsignal(l.sig);
    int n = std::snprintf(l.text, sizeof l.text, "аварийное завершение: сигнал %s (%s)\n", l.name, what ? what : "?");
    l.len = n < 0 ? 0 : std::min(size_t(n), sizeof l.text - 1);
  }
}

// "YYYY/MM/DD HH:MM:SS " of now in local time, from the clock and the saved offset with integer
// arithmetic only. out has room for 21 bytes; returns the length.
size_t signalSafePrefix(char* out) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long t = (long long)ts.tv_sec + crashUtcOffset.load();
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  // Days since 1970-01-01 to a civil date, counting in 400-year eras that begin on 1 March.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  auto put = [&](size_t at, long long v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[at + size_t(i)] = char('0' + v % 10);
      v /= 10;
    }
  };
  put(0, y, 4);
  out[4] = '/';
  put(5, m, 2);
  out[7] = '/';
  put(8, d, 2);
  out[10] = ' ';
  put(11, secs / 3600, 2);
  out[13] = ':';
  put(14, secs / 60 % 60, 2);
  out[16] = ':';
  put(17, secs % 60, 2);
  out[19] = ' ';
  return 20;
}

// Only async-signal-safe work here: the lines were formatted beforehand, backtrace was called once at
// set-up (its first call loads libgcc_s, which allocates), and the rest is write(2) and arithmetic.
void onFatalSignal(int sig) {
  int savedErrno = errno;
  int fd = crashFd.load();
  if (fd >= 0) {
    char line[200];
    size_t n = signalSafePrefix(line);
    const char* text = kUnknownSignal;
    size_t len = sizeof kUnknownSignal - 1;
    for (const auto& l : signalLines) {
      if (l.sig == sig && l.len > 0) {
        text = l.text;
        len = l.len;
      }
    }
    for (size_t i = 0; i < len && n < sizeof line; ++i) line[n++] = text[i];
    writeAll(fd, line, n);
    writeBacktrace(fd);
  }
  errno = savedErrno;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Stack for the fatal-signal handler, so a stack overflow can still be reported.
alignas(16) char altStack[64 * 1024];

#ifdef TERVIK_HAVE_SYSTEMD
// logind's PrepareForSleep(true) before sleep and (false) after the wake-up, offered to the daemon.
class PowerWatch {
 public:
  explicit PowerWatch(Daemon& d) : d_(d) {
    thread_ = std::thread([this] { loop(); });
  }
  ~PowerWatch() {
    stop_ = true;
    thread_.join();
  }

 private:
  static int onSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    static_cast<PowerWatch*>(self)->d_.event(start ? "suspend" : "resume");
    return 0;
  }

  void loop() {
    sd_bus* bus = nullptr;
    // No system bus (a container, a minimal system): sleep is simply not watched.
    if (sd_bus_open_system(&bus) < 0) return;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onSignal, this) >= 0) {
      while (!stop_) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        sd_bus_wait(bus, 200000);
      }
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  Daemon& d_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
#else
class PowerWatch {
 public:
  explicit PowerWatch(Daemon&) {}
};
#endif

void notifySystemd(bool asService, const char* what) {
#ifdef TERVIK_HAVE_SYSTEMD
  if (asService) sd_notify(0, what);
#endif
}

}  // namespace

void openCrashLog(const std::string& logsDir) {
  auto f = net::OpenLogFile(logsDir + "/crash.log");
  if (!f) return;
  // Everything the handlers need that is not async-signal-safe happens now.
  {
    void* frames[4];
    (void)::backtrace(frames, 4);
  }
  formatSignalLines();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&now, &tm) != nullptr) crashUtcOffset = tm.tm_gmtoff;
  int old = crashFd.exchange(f->release());
  if (old >= 0) ::close(old);
  std::set_terminate(onTerminate);

  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatalSignal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

net::Error run(const HostOptions& opt, bool asService) {
  // A few threads that mostly wait: one malloc arena besides the main one is plenty, and each
  // further arena keeps its own freed pages. Large buffers (a download, the stored subscription)
  // stay in maps of their own that are given back when freed, rather than the threshold rising
  // past them after the first one.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Stop signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // systemd's soft descriptor limit of 1024 would cap the socket's waiting line at a few hundred
  // connections; the hard limit is what the machine allows us.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  HostOptions serving = opt;
  if (asService) {
    // Only accounts at the machine steer the tunnel, as Windows' INTERACTIVE group (access_linux.h).
    auto rule = std::make_shared<SessionRule>(MachineLogind(), net::Log());
    serving.allowProcess = [rule](uint32_t uid, int pid) { return rule->Allowed(uid, pid); };
  }
  auto body = ServiceBody::Start(serving);
  if (!body.ok()) return body.error();
  auto power = std::make_unique<PowerWatch>((*body)->daemon());

  if (asService) {
    notifySystemd(true, "READY=1");
  } else {
    std::cout << "работаю, Ctrl+C для выхода" << std::endl;
  }
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {}
  notifySystemd(asService, "STOPPING=1");

  const bool inTime = (*body)->Stop();
  power.reset();

  if (!inTime) {
    // Threads still hold the daemon, so nothing can be joined or destroyed; the process ends here,
    // with a failure code so the service manager records the stuck stop.
    std::cout.flush();
    std::_Exit(kExitStopTimedOut);
  }
  return {};
}

void releaseFreedMemory() { ::malloc_trim(0); }

const char* const kRequestsWord = "запросы по сокету";

}  // namespace tervik::service
