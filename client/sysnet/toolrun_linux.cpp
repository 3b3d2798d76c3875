#include "client/sysnet/toolrun_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "client/net/fd.h"
#include "client/net/files.h"

namespace tervik::sysnet {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// The input goes in as a memory file: no pipe to fill, no SIGPIPE if the tool dies early.
net::Result<net::Fd> inputFile(std::string_view input, std::string_view name) {
  net::Fd in(memfd_create("tervik-tool", MFD_CLOEXEC));
  if (!in.valid()) return net::Error::New(fmt::format("{}: memfd: {}", name, errnoText(errno)));
  if (int e = net::WriteAll(in.get(), input); e != 0) {
    return net::Error::New(fmt::format("{}: запись ввода: {}", name, errnoText(e)));
  }
  if (lseek(in.get(), 0, SEEK_SET) != 0) return net::Error::New(fmt::format("{}: {}", name, errnoText(errno)));
  return in;
}

// Starts argv with in as standard input and out as standard output and error; errno on failure.
int spawn(const std::vector<std::string>& args, int in, int out, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, out, 2);
  // The service's blocked and ignored signals are not the tool's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char env1[] = "LC_ALL=C";
  char* envp[] = {env0, env1, nullptr};
  int rc = posix_spawn(pid, copy[0].c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads until the tool closes its output, keeping at most the cap; false when the deadline came first.
bool collect(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left.count()));
    if (r <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    size_t room = ToolExit::kToolOutputCap - out.size();
    out.append(buf, std::min(static_cast<size_t>(n), room));
  }
}

}  // namespace

bool ToolExit::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string ToolExit::why() const {
  std::string s = output;
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.size() > 300) s = s.substr(0, 300) + "…";
  if (s.empty()) s = WIFEXITED(status) ? fmt::format("код {}", WEXITSTATUS(status)) : "прерван сигналом";
  return s;
}

net::Result<ToolExit> RunTool(const std::vector<std::string>& argv, std::string_view input, std::chrono::seconds limit,
                              std::string_view name) {
  if (argv.empty() || argv[0].empty()) return net::Error::New(fmt::format("{}: программа не найдена", name));
  auto in = inputFile(input, name);
  if (!in.ok()) return in.error();
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return net::Error::New(fmt::format("{}: pipe: {}", name, errnoText(errno)));
  net::Fd outR(p[0]), outW(p[1]);
  pid_t pid = -1;
  int rc = spawn(argv, in->get(), outW.get(), &pid);
  outW.reset();
  in->reset();
  if (rc != 0) return net::Error::New(fmt::format("{} не запускается: {}", name, errnoText(rc)));

  ToolExit done;
  const bool closed = collect(outR.get(), std::chrono::steady_clock::now() + limit, done.output);
  // A tool that ended but left a process of its own holding the output (a hook started in the
  // background) did answer: only one still running is late.
  if (!closed && waitpid(pid, &done.status, WNOHANG) == pid) return done;
  if (!closed) kill(pid, SIGKILL);
  while (waitpid(pid, &done.status, 0) < 0 && errno == EINTR) {}
  if (!closed) return net::Error::New(fmt::format("{} не ответил за {} с", name, limit.count()));
  return done;
}

}  // namespace tervik::sysnet
