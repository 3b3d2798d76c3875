// Starting and stopping the engine child process on Linux.
#include "client/engine/process.h"

#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "client/engine/core.h"

namespace tervik::engine {

namespace {

// PR_SET_PDEATHSIG fires when the thread that forked the child ends, not the process. Probes and
// connects run on short-lived task threads, so every fork happens on one thread that lives as long
// as the process does.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();  // never destroyed: the thread must outlive every Core
    return *s;
  }
  template <class F>
  auto Run(F f) -> decltype(f()) {
    // The job owns the task: the caller may return as soon as the result is set.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    {
      net::MutexLock l(mu_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notifyOne();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        net::MutexLock l(mu_);
        while (jobs_.empty()) cv_.wait(mu_);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  net::Mutex mu_;
  net::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
};

struct SpawnResult {
  int pid = -1;
  net::Fd in;   // write end of the child's standard input
  net::Fd out;  // read end of the child's standard output and error
  int err = 0;  // errno of a failed fork or exec
};

// Both ends of a new pipe, or an errno.
int Pipe(net::Fd& readEnd, net::Fd& writeEnd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return errno;
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  return 0;
}

// The child's three pipes: standard input, standard output and error, and the exec report.
struct ChildPipes {
  net::Fd inRead, inWrite, outRead, outWrite, execRead, execWrite;
};

int makePipes(ChildPipes& p) {
  if (int e = Pipe(p.inRead, p.inWrite); e != 0) return e;
  if (int e = Pipe(p.outRead, p.outWrite); e != 0) return e;
  return Pipe(p.execRead, p.execWrite);
}

// Null-terminated pointers into strings that outlive them, as exec takes them.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& a : v) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The exec pipe closes on a successful exec (0); otherwise the child sends its errno first, and
// the failed child is reaped.
int execError(net::Fd& execRead, pid_t pid) {
  int childErr = 0;
  ssize_t n;
  do {
    n = read(execRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  execRead.reset();
  if (n != static_cast<ssize_t>(sizeof childErr)) return 0;
  int st;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return childErr;
}

// Runs on the spawner thread. Between vfork and exec the child makes only async-signal-safe calls,
// with every signal blocked so that no handler of the service runs on the shared memory.
SpawnResult ForkExec(const std::vector<std::string>& argv, const SpawnOptions& how) {
  SpawnResult r;
  std::vector<char*> args = cStrings(argv);
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inherited.emplace_back(*e);
  const std::vector<std::string> env = EngineEnvironment(inherited, how.assetDir);
  std::vector<char*> envp = cStrings(env);
  // Only root may take another group; the guard exists only for a service that is root.
  // volatile: it lives across vfork, which may clobber registers.
  const volatile gid_t group = geteuid() == 0 ? how.group : 0;

  ChildPipes pipes;
  if (int e = makePipes(pipes); e != 0) {
    r.err = e;
    return r;
  }
  auto& [inRead, inWrite, outRead, outWrite, execRead, execWrite] = pipes;
  // The child sees plain numbers: it must not run destructors or touch the parent's objects.
  const int inPipe[2] = {inRead.get(), inWrite.get()};
  const int outPipe[2] = {outRead.get(), outWrite.get()};
  const int execPipe[2] = {execRead.get(), execWrite.get()};
  const pid_t parent = getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // vfork: the service's address space is not copied (a fork of a large process costs milliseconds),
  // and the parent waits until the exec. The child touches only its own stack and makes syscalls.
  pid_t pid = vfork();
  if (pid == 0) {
    // The group every socket of the engine carries, which the DNS guard lets through. Raw calls:
    // glibc's wrappers would signal the service's threads, whose memory this child still shares.
    // Before the death signal, which a change of group clears. A system that refuses the group (a
    // user namespace without it) still gets its engine: only the guard then holds back the
    // engine's own lookups outside the tunnel.
    if (group != 0 && syscall(SYS_setgroups, 0, nullptr) == 0) syscall(SYS_setresgid, group, group, group);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The service may have died between fork and prctl; then nobody would ever stop us.
    if (getppid() != parent) _exit(127);
    // Every signal back to its default before the mask opens: a handler of the service must not
    // run on the memory the child still shares, and the engine should start as from a clean shell.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
    }
    if (dup2(inPipe[0], 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(outPipe[1], 2) < 0) {
      int e = errno;
      (void)!write(execPipe[1], &e, sizeof e);
      _exit(127);
    }
    // Descriptors some library opened without O_CLOEXEC must not leak into the engine.
    const int keep = execPipe[1];
    if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    int e = errno;
    (void)!write(execPipe[1], &e, sizeof e);
    _exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  inRead.reset();
  outWrite.reset();
  execWrite.reset();
  if (pid < 0) {
    r.err = forkErr;
    return r;
  }
  if (int childErr = execError(execRead, pid); childErr != 0) {
    r.err = childErr;
    return r;
  }
  r.pid = pid;
  r.in = std::move(inWrite);
  r.out = std::move(outRead);
  return r;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Writes all of input to the non-blocking fd, until the reader is gone or wakeFd (-1 for none)
// becomes readable.
void feedInput(int fd, std::string_view input, int wakeFd) {
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);  // an engine gone early gives EPIPE, not a signal
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(fd, input.data() + off, input.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
      int nf = wakeFd >= 0 ? 2 : 1;
      if (poll(fds, nf, -1) < 0 && errno != EINTR) break;
      if (nf == 2 && (fds[1].revents & POLLIN)) break;
      continue;
    }
    break;
  }
}

// Reads fd to its end (or until wakeFd, -1 for none, becomes readable), handing each piece on.
template <class Keep>
void drainOutput(int fd, int wakeFd, Keep keep) {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int nf = wakeFd >= 0 ? 2 : 1;
    int rc = poll(fds, nf, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nf == 2 && (fds[1].revents & POLLIN)) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    keep(buf, static_cast<size_t>(n));
  }
}

}  // namespace

const bool kLinuxProcessRules = true;

std::vector<std::string> AssetFolders(const std::string& assetDir) {
  return {assetDir, "/usr/local/share/xray", "/usr/share/xray", "/opt/share/xray"};
}

Launcher XrayLauncher(const std::string& folder) {
  std::string dir = folder;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return {dir + "/xray", "run", "-c", "stdin:"};
}

std::optional<Launcher> FindXray(const std::string& exeDir) {
  if (executable(exeDir + "/xray")) return XrayLauncher(exeDir);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && dir[0] == '/' && executable(dir + "/xray")) return XrayLauncher(dir);
  }
  return std::nullopt;
}

// Nothing beyond the pid on Linux.
struct Process::Native {};

Process::Process() = default;

Process::~Process() { Stop(std::chrono::seconds(5)); }

Result<std::unique_ptr<Process>> Process::Spawn(const std::vector<std::string>& argv, std::string input,
                                                const SpawnOptions& how) {
  if (argv.empty() || argv[0].empty()) return Error::New("не задана программа ядра");
  SpawnResult s = Spawner::Get().Run([&argv, &how] { return ForkExec(argv, how); });
  if (s.pid < 0) {
    return Error::New(fmt::format("не удалось запустить ядро {}: {}", argv[0], strerror(s.err)));
  }
  std::unique_ptr<Process> p(new Process());
  p->pid_ = s.pid;
  (void)Pipe(p->wakeRead_, p->wakeWrite_);  // without it a held pipe is waited on for good

  // The configuration goes in on its own thread: an engine that does not read would otherwise block
  // the start on a full pipe. The writes do not block, so Stop can end the thread even when a process
  // the engine started keeps standard input open without reading it.
  fcntl(s.in.get(), F_SETFL, fcntl(s.in.get(), F_GETFL) | O_NONBLOCK);
  p->writer_ = std::thread([proc = p.get(), in = std::move(s.in), input = std::move(input)]() mutable {
    feedInput(in.get(), input, proc->wakeRead_.get());
    in.reset();
    net::MutexLock l(proc->mu_);
    proc->inputDone_ = true;
    proc->cv_.notifyAll();
  });

  // Output is drained for the whole life of the engine (a full pipe would stall its logging); the
  // first kOutputCap bytes are kept for the start error.
  p->reader_ = std::thread([proc = p.get(), out = std::move(s.out)]() mutable {
    drainOutput(out.get(), proc->wakeRead_.get(), [proc](const char* buf, size_t n) {
      net::MutexLock l(proc->mu_);
      if (proc->keepOutput_ && proc->output_.size() < kOutputCap) {
        proc->output_.append(buf, std::min<size_t>(n, kOutputCap - proc->output_.size()));
      }
    });
    out.reset();
    net::MutexLock l(proc->mu_);
    proc->outputDone_ = true;
    proc->cv_.notifyAll();
  });

  // Waits for the exit without reaping (WNOWAIT): the pid stays ours, so a signal sent by Stop can
  // never reach a reused pid.
  p->waiter_ = std::thread([proc = p.get(), pid = s.pid] {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {}
    net::MutexLock l(proc->mu_);
    proc->exited_ = true;
    proc->exitCode_ = info.si_code == CLD_EXITED ? info.si_status : -1;
    proc->exitSignal_ = info.si_code == CLD_EXITED ? 0 : info.si_status;
    proc->cv_.notifyAll();
  });
  return p;
}

Error Process::Stop(Duration grace) {
  net::MutexLock stopLock(stopMu_);
  if (stopped_ || pid_ <= 0) return Error();
  stopped_ = true;
  auto [diedOnItsOwn, err] = endedBefore();
  if (!diedOnItsOwn) {
    kill(pid_, SIGTERM);
    if (!WaitExit(grace)) {
      kill(pid_, SIGKILL);
      WaitExit(Duration::max());
      err = Error::New("ядро не остановилось по сигналу и было убито");
    }
  }
  if (waiter_.joinable()) waiter_.join();
  int st;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {}
  // A process the engine started may still hold its input or output pipe; do not wait on it for long.
  {
    net::MutexLock l(mu_);
    if (!pipesDone(std::chrono::seconds(1)) && wakeWrite_.valid()) {
      (void)!write(wakeWrite_.get(), "x", 1);
    }
  }
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  return err;
}

}  // namespace tervik::engine
