#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "client/net/fd.h"
#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet {

namespace {

constexpr auto kNftLimit = std::chrono::seconds(5);
constexpr size_t kOutputCap = 2048;

// The service runs as root: nft is taken from the system folders only, never from PATH.
std::string systemNft() {
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// nft's message, on one line and cut to a readable size.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.size() > 300) s = s.substr(0, 300) + "…";
  return s;
}

void reap(pid_t pid, int* status) {
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {}
}

}  // namespace

net::Error RunNft(std::string_view script, const std::string& nft) {
  const std::string program = nft.empty() ? systemNft() : nft;
  if (program.empty()) return net::Error::New("nftables не установлен (нет программы nft)");

  // The script goes in as a sealed memory file: no pipe to fill, no SIGPIPE if nft dies early.
  net::Fd in(memfd_create("tervik-nft", MFD_CLOEXEC));
  if (!in.valid()) return net::Error::New(fmt::format("nft: memfd: {}", std::strerror(errno)));
  for (size_t off = 0; off < script.size();) {
    ssize_t n = write(in.get(), script.data() + off, script.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return net::Error::New(fmt::format("nft: запись правил: {}", std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  if (lseek(in.get(), 0, SEEK_SET) != 0) {
    return net::Error::New(fmt::format("nft: {}", std::strerror(errno)));
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return net::Error::New(fmt::format("nft: pipe: {}", std::strerror(errno)));
  net::Fd outR(p[0]), outW(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 2);
  // The service's blocked and ignored signals are not nft's.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string a0 = program, a1 = "-f", a2 = "-";
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char env1[] = "LC_ALL=C";
  char* envp[] = {env0, env1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  in.reset();
  if (rc != 0) return net::Error::New(fmt::format("nft не запускается: {}", std::strerror(rc)));

  // Output until nft closes it, kept to a bounded size; nft past its time is killed.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kNftLimit;
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd pf{outR.get(), POLLIN, 0};
    int r = poll(&pf, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[1024];
    ssize_t n = read(outR.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kOutputCap) out.append(buf, std::min(static_cast<size_t>(n), kOutputCap - out.size()));
  }
  int status = 0;
  if (late) kill(pid, SIGKILL);
  reap(pid, &status);
  if (late) return net::Error::New("nft не ответил за 5 с");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string why = oneLine(out);
  if (why.empty()) why = WIFEXITED(status) ? fmt::format("код {}", WEXITSTATUS(status)) : "прерван сигналом";
  return net::Error::New(fmt::format("nft не принял правила: {}", why));
}

net::Error InstallDNSGuard(const GuardSpec& spec) {
  auto rules = GuardRules(spec);
  if (!rules.ok()) {
    RemoveDNSGuard();
    return rules.error();
  }
  net::Error e = RunNft(*rules);
  if (e.ok()) return e;
  // A table of another layout (an older version's chains) may refuse being flushed into this one:
  // once more on a clean slate. A refused script changed nothing (one transaction), but an earlier
  // guard may still stand, and a guard reported missing must not be there.
  RemoveDNSGuard();
  if (e = RunNft(*rules); e.ok()) return e;
  RemoveDNSGuard();
  return e;
}

net::Error DNSGuardTunnelUp() { return {}; }

net::Error RemoveDNSGuard() {
  // Without nft nothing of ours was installed (the service installs through it alone). Deleting
  // makes the kernel wait for readers of the old rules, so a missing table is asked about first:
  // every start removes the guard, and there is mostly none.
  if (systemNft().empty() || !DNSGuardInPlace()) return {};
  net::Error e = RunNft(RemoveRules());
  if (!e.ok() && !DNSGuardInPlace()) return {};  // gone meanwhile
  return e;
}

const char* DNSGuardAbsentText() { return "правил nftables нет"; }

bool DNSGuardInPlace() {
  // The listing itself is not read: nft fails it exactly when the table is missing.
  return RunNft(fmt::format("list table {} {}\n", kGuardFamily, kGuardTable)).ok();
}

}  // namespace tervik::sysnet
