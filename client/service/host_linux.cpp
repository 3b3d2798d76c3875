// The service body on Linux. As a systemd service it reports readiness once the socket listens and
// stops on SIGTERM; "debug" runs the same body in the foreground and stops on Ctrl+C or SIGTERM.
// Sleep and wake-up come from logind's PrepareForSleep signal on the system bus, when there is one.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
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
#include "client/service/daemon.h"
#include "client/service/host.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

std::atomic<int> crashFd{-1};

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

void writeText(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeBacktrace(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, fd);
}

void onTerminate() {
  int fd = crashFd.load();
  if (fd >= 0) {
    std::string what = "неизвестное исключение";
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
    }
    std::string line = net::LogPrefix() + "аварийное завершение: " + what + "\n";
    writeAll(fd, line.data(), line.size());
    writeBacktrace(fd);
  }
  std::abort();
}

void onFatalSignal(int sig) {
  int fd = crashFd.load();
  if (fd >= 0) {
    // Only async-signal-safe calls here: no formatting, no allocation.
    writeText(fd, "аварийное завершение: сигнал ");
    writeText(fd, strsignal(sig) ? strsignal(sig) : "?");
    writeText(fd, "\n");
    writeBacktrace(fd);
  }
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
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onSignal,
                            this) >= 0) {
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
  std::string p = logsDir + "/crash.log";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int old = crashFd.exchange(fd);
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
  // Stop signals are taken by sigwait below; every thread started from here inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto store = openStore(opt.dataDir, opt.keyPath);
  if (!store.ok()) return store.error();
  std::string logs = store->path("logs");
  openLog(logs);
  openCrashLog(logs);
  net::Logger& log = net::Log();
  log.Printf("служба {} стартует", version());

  Deps deps;
  deps.store = *store;
  deps.timings = opt.timings;
  deps.exeDir = programDir();
  deps.engine.launcher = engine::XrayLauncher(deps.exeDir);
  auto d = std::make_shared<Daemon>(std::move(deps));
  // Decoding the stored subscription leaves a large freed heap behind; give it back.
  ::malloc_trim(0);

  auto listener = ipc::Listen(opt.socketPath);
  if (!listener.ok()) {
    log.Printf("pipe: {}", listener.error().text());
    return listener.error();
  }
  std::shared_ptr<ipc::Listener> l = *listener;

  auto served = std::make_shared<std::promise<void>>();
  std::future<void> serverDone = served->get_future();
  std::thread server([l, d, served] {
    net::Error e = ipc::Serve(*l, [d](const ipc::Request& r) { return d->Handle(r); });
    if (!e.ok()) net::Log().Printf("pipe: {}", e.text());
    served->set_value();
  });

  net::CancelContext ctx = net::Context().WithCancel();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> loopDone = finished->get_future();
  std::thread loop([d, ctx = net::Context(ctx), finished] {
    d->Run(ctx);
    finished->set_value();
  });

  auto power = std::make_unique<PowerWatch>(*d);

  if (asService) {
    notifySystemd(true, "READY=1");
  } else {
    std::cout << "работаю, Ctrl+C для выхода" << std::endl;
  }
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  notifySystemd(asService, "STOPPING=1");

  // The stop routine: no new requests, the loop takes the tunnel down, at most the stop limit.
  l->Close();
  ctx.cancel();
  bool inTime = loopDone.wait_for(opt.timings.stop) == std::future_status::ready;
  if (!inTime) log.Print("служба не успела остановиться вовремя");
  log.Print("служба остановлена");
  power.reset();

  if (!inTime) {
    // Threads still hold the daemon; ending the process is the only clean way out now.
    std::cout.flush();
    std::_Exit(0);
  }
  loop.join();
  // Requests already accepted finish on their own; a very long one is not waited for.
  if (serverDone.wait_for(opt.timings.stop) == std::future_status::ready) {
    server.join();
  } else {
    server.detach();
    std::cout.flush();
    std::_Exit(0);
  }
  return {};
}

}  // namespace tervik::service
