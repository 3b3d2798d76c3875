/*
 * Builds throw-away network namespaces by driving the ip tool, and runs code inside them. Create
 * names a namespace after the process id and a counter, and later calls hand that name to ip
 * through Run, whose captured output becomes the failure text of the test. Work that must happen
 * inside, such as a sysctl write, goes to a fresh thread that calls Enter first, so the caller's
 * own thread stays where it was. Destruction removes the recorded tun links before the namespace
 * itself.
 */
#include "client/sysnet/netns_testutil.h"

#include "client/net/testing/poll.h"

#include <dirent.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace tervik::sysnet::testing {

namespace {

constexpr char kPrefix[] = "tvkplat-";

// Namespaces of earlier test runs that died before their clean-up (their pid is gone).
void SweepStale() {
  DIR* d = opendir("/run/netns");
  if (!d) return;
  // Names are gathered first and deleted after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(kPrefix, 0) != 0) continue;
    // sizeof counts the terminating NUL, hence the minus one: for "tvkplat-4321-0" parsing starts
    // at offset 8 and atoi stops at the next dash, giving 4321.
    int pid = std::atoi(n.c_str() + sizeof kPrefix - 1);
    // Signal 0 only probes for existence. ESRCH alone means the process is gone; EPERM would mean
    // it lives under another user. A pid of 0, from text that is no number, must not reach kill,
    // where it addresses the caller's process group.
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
  }
  closedir(d);
  for (const auto& n : stale) Run({"ip", "netns", "del", n});
}

}  // namespace

bool Eventually(const std::function<bool()>& cond) { return net::testing::Eventually(cond); }

bool PrivateResolvConf(const std::string& copy) {
  if (access(copy.c_str(), F_OK) != 0) {
    std::ifstream in("/etc/resolv.conf", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // The order matters: the thread gets its own mount namespace, then every mount in it becomes a
  // slave, and only then is the copy bound, so the bind cannot propagate back to the machine.
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
      mount(copy.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "private /etc/resolv.conf: " << std::strerror(errno);
    return false;
  }
  return true;
}

RunResult Run(const std::vector<std::string>& argv) {
  RunResult r;
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the child; the dup2 copies at 1 and 2 do
  // not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's writing end must go before the read loop, which otherwise would never see end of
  // file.
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return r;
  int st = 0;
  // Waiting comes after the output is drained, since a child blocked on a full pipe would never
  // exit.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::unique_ptr<NetNs> NetNs::Create(std::string* why) {
  if (geteuid() != 0) {
    *why = "network namespaces need root";
    return nullptr;
  }
  static std::atomic<int> seq{0};
  SweepStale();
  std::string name = kPrefix + std::to_string(getpid()) + "-" + std::to_string(seq++);
  auto r = Run({"ip", "netns", "add", name});
  if (r.status != 0) {
    *why = "cannot create a network namespace: " + r.out;
    return nullptr;
  }
  // Owned from here on, so a failure below deletes the namespace through the destructor.
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (!ns->Ip({"link", "set", "lo", "up"})) {
    *why = "loopback of the test namespace does not come up";
    return nullptr;
  }
  return ns;
}

NetNs::~NetNs() {
  // Persistent tun links are removed explicitly; veth pairs go with the namespace.
  for (const auto& t : tuns_) Run({"ip", "-n", name_, "link", "del", t});
  Run({"ip", "netns", "del", name_});
}

bool NetNs::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "failed: " << r.out;
    return false;
  }
  return true;
}

std::string NetNs::IpOut(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run(argv);
  return r.status == 0 ? r.out : std::string();
}

bool NetNs::Sysctl(const std::string& key, const std::string& value) {
  bool ok = false;
  // The entries under /proc/sys/net belong to the namespace of the thread that opens them. InVoid
  // joins its thread, so ok is settled on return.
  InVoid([&] {
    std::ofstream f("/proc/sys/" + key);
    f << value;
    // Pushes the value to the kernel now, so a refused write shows in the stream state read next.
    f.flush();
    ok = static_cast<bool>(f);
  });
  if (!ok) ADD_FAILURE() << "sysctl " << key << "=" << value << " failed in " << name_;
  return ok;
}

bool NetNs::Veth(const std::string& a, const std::string& b, const std::string& addr) {
  return Ip({"link", "add", a, "type", "veth", "peer", "name", b}) && Ip({"addr", "add", addr, "dev", a}) &&
         Ip({"link", "set", a, "up"}) && Ip({"link", "set", b, "up"});
}

bool NetNs::Tun(const std::string& name, bool tap) {
  if (!Ip({"tuntap", "add", "dev", name, "mode", tap ? "tap" : "tun"})) return false;
  // Recorded only after success, so the destructor deletes just the links that were made.
  tuns_.push_back(name);
  return true;
}

void NetNs::Enter() {
  std::string path = "/run/netns/" + name_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  int rc = setns(fd, CLONE_NEWNET);
  // Saved because close may overwrite errno.
  int err = errno;
  close(fd);
  if (rc != 0) throw std::runtime_error("setns " + name_ + ": " + std::strerror(err));
}

TunAttach::TunAttach(const std::string& name, bool tap) {
  fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) return;
  ifreq ifr{};
  ifr.ifr_flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  // The structure starts zeroed and one byte is held back, so the name stays terminated even when
  // cut.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

TunAttach::~TunAttach() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tervik::sysnet::testing
