// The tunnel stand-in for the end-to-end tests: started by the engine adapter in place of the real
// engine, it takes the configuration on standard input as the engine would and does on the host what
// the engine's TUN inbound does on Linux: the device from /dev/net/tun with the given name and MTU
// (or the one handed over in XRAY_TUN_FD, then configured not at all), the gateway addresses, each
// autoSystemRoutingTable prefix as a main-table route on the device at metric 1, the outbound
// sockets kept on the link of the best default route that is not the device (autoOutboundsInterface),
// and no DNS, no rules of its own for programs, no firewall for them. Debian's v2ray 4.34 has no TUN
// inbound, so the launcher reads what the kernel routed into the device and writes it back; entering
// from the device it is translated to v2ray's redirect inbounds (tunconfig_testutil.h). Traffic the
// routes send elsewhere never reaches the engine, as with the real one. v2ray's output is the
// launcher's output, its exit status the launcher's. The nftables table goes when v2ray ends, when
// the launcher is asked to stop (SIGTERM, SIGINT, SIGHUP) and when the thread that started it ends
// (its service died); the device, with its addresses and routes, goes with the launcher.
//
//   tun_launcher [--netns NAME] [--ca FILE] [--table NAME] [--v2ray PATH]
//
// --netns: run in the named network namespace (/run/netns/NAME), required for a configuration with
// an adapter; --ca: a PEM file v2ray trusts for
// its own TLS (the DNS-over-HTTPS servers of the configuration); --table: the nftables table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/engine/tunconfig_testutil.h"

namespace {

using tervik::engine::testing::TunPorts;

constexpr size_t kConfigCap = 8 << 20;
constexpr int kStopGraceSeconds = 3;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tun launcher: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(1);
}

// How the engine reports a start it could not complete (its exit status -1).
[[noreturn]] void FailedToStart(const std::string& why) {
  std::printf("Failed to start: %s\n", why.c_str());
  std::fflush(stdout);
  _exit(255);
}

bool ReadAll(int fd, std::string& out, size_t cap) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > cap) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// A port free on 127.0.0.1 for TCP, and for UDP too when `udp`.
int FreePort(bool udp) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (t < 0 || bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (t >= 0) close(t);
      continue;
    }
    bool ok = true;
    if (udp) {
      int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ok = u >= 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (u >= 0) close(u);
    }
    close(t);
    if (ok) return ntohs(a.sin_port);
  }
  Die("no free port");
}

// Runs a program found on PATH with these arguments and waits; its exit status, -1 when it could not
// run. Output goes to the launcher's error stream.
int Exec(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(2, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The standard output of a program found on PATH (at most 64 KiB), empty when it fails.
std::string Capture(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return "";
  }
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  bool whole = ReadAll(out[0], text, 64 << 10);
  close(out[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return whole && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? text : "";
}

// The word after `key` in a line of `ip` output; empty when absent.
std::string Field(const std::string& line, const std::string& key) {
  size_t at = (" " + line + " ").find(" " + key + " ");
  if (at == std::string::npos) return "";
  size_t from = at + key.size() + 1;
  size_t end = line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The real engine binds every outbound socket to the link of the lowest-metric default route that
// is not its own device (SO_BINDTODEVICE), so the routes into the device never take its own
// traffic. v2ray cannot bind; its sockets carry kEngineMark instead, and that mark looks up a table
// holding only the main table's routes on that link, which is what a bound socket's lookup sees.
constexpr const char* kBindTable = "7301";
constexpr const char* kBindRule = "7301";
constexpr const char* kOldSuppressRule = "7300";  // what earlier runs of the launcher added

void DropBinding() {
  while (Exec({"ip", "-4", "rule", "del", "priority", kOldSuppressRule}) == 0) {}
  while (Exec({"ip", "-4", "rule", "del", "priority", kBindRule}) == 0) {}
  Exec({"ip", "-4", "route", "flush", "table", kBindTable});
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The link of the main table's lowest-metric IPv4 default route not on `own`; empty when none.
std::string BestDefaultLink(const std::string& own) {
  std::string best;
  long bestMetric = -1;
  for (const std::string& line : Lines(Capture({"ip", "-4", "-o", "route", "show", "table", "main", "default"}))) {
    std::string dev = Field(line, "dev"), metric = Field(line, "metric");
    if (dev.empty() || dev == own) continue;
    long m = metric.empty() ? 0 : std::strtol(metric.c_str(), nullptr, 10);
    if (bestMetric < 0 || m < bestMetric) {
      best = dev;
      bestMetric = m;
    }
  }
  return best;
}

bool BindToLink(const std::string& dev) {
  DropBinding();                 // what a killed run left
  if (dev.empty()) return true;  // no default route: nothing to bind to, as for the real engine
  bool any = false;
  for (const std::string& line : Lines(Capture({"ip", "-4", "-o", "route", "show", "table", "main", "dev", dev}))) {
    std::vector<std::string> route = {"ip", "-4", "route", "replace"};
    for (const std::string& w : Words(line)) route.push_back(w);
    route.insert(route.end(), {"dev", dev, "table", kBindTable});
    any = Exec(route) == 0 || any;
  }
  std::string mark = std::to_string(tervik::engine::testing::kEngineMark);
  return any && Exec({"ip", "-4", "rule", "add", "fwmark", mark, "lookup", kBindTable, "priority", kBindRule}) == 0;
}

// Writes a value into /proc/sys/net/ipv4/conf/<link>/<key>; they go with the device.
bool SetLinkSysctl(const std::string& link, const char* key, const char* value) {
  std::string path = "/proc/sys/net/ipv4/conf/" + link + "/" + key;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, value);
  close(fd);
  return ok;
}

// The device as the real engine makes it; -1 with errno's text in *why on failure.
int OpenAdapter(const tervik::engine::testing::TunRewrite& rw, std::string* why) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("/dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, rw.adapter.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *why = std::string("TUNSETIFF: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  auto fail = [&](const std::string& what) {
    *why = what;
    close(fd);
    return -1;
  };
  if (Exec({"ip", "link", "set", rw.adapter, "mtu", std::to_string(rw.mtu)}) != 0) return fail("cannot set the MTU");
  if (Exec({"ip", "link", "set", rw.adapter, "up"}) != 0) return fail("cannot bring the device up");
  for (const std::string& g : rw.gateways) {
    if (Exec({"ip", "addr", "add", g, "dev", rw.adapter}) != 0) return fail("failed to add interface address " + g);
  }
  for (const std::string& r : rw.routes) {
    // Added, never replaced: a route already there at metric 1 stops the real engine too.
    if (Exec({"ip", "route", "add", r, "dev", rw.adapter, "metric", "1"}) != 0) {
      return fail("failed to add system route " + r + ": file exists or unreachable");
    }
  }
  return fd;
}

// The device handed over by the service (XRAY_TUN_FD): used as it is, nothing configured; -1 when
// the variable is absent, -2 when it names no tun device.
int AdoptAdapter(std::string* name) {
  const char* env = std::getenv("XRAY_TUN_FD");
  if (env == nullptr || *env == 0) return -1;
  char* end = nullptr;
  long fd = std::strtol(env, &end, 10);
  ifreq ifr{};
  if (*end != 0 || fd < 3 || fd > 65535 || ioctl(static_cast<int>(fd), TUNGETIFF, &ifr) != 0) return -2;
  *name = ifr.ifr_name;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

// Whether a packet read from the device is one the redirect inbounds can take: IPv4 TCP, or IPv4
// UDP to the DNS address's port 53. Anything else is dropped here, as v2ray could not carry it.
bool Carried(const unsigned char* p, size_t n, in_addr_t dns) {
  if (n < 20 || (p[0] >> 4) != 4) return false;
  size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
  if (p[9] == IPPROTO_TCP) return true;
  if (p[9] != IPPROTO_UDP || n < ihl + 4) return false;
  in_addr_t dst;
  std::memcpy(&dst, p + 16, sizeof dst);
  return dst == dns && p[ihl + 2] == 0 && p[ihl + 3] == 53;
}

// Reads what the kernel routed into the device and writes it back, so it enters from the device.
void Reflect(int fd, in_addr_t dns) {
  std::vector<unsigned char> buf(65536);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (Carried(buf.data(), static_cast<size_t>(n), dns)) (void)!write(fd, buf.data(), static_cast<size_t>(n));
  }
}

// Runs `nft` with these arguments and `input` on its standard input; its exit status, -1 when it
// could not run. Output goes to the launcher's error stream.
int Nft(const std::vector<std::string>& args, const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(2, 1);
    std::vector<char*> argv{const_cast<char*>("nft")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("nft", argv.data());
    _exit(127);
  }
  close(in[0]);
  WriteAll(in[1], input);
  close(in[1]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string netns, ca, table = "tervik_tunenv", v2ray = "/usr/bin/v2ray";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--netns") {
      netns = v;
    } else if (a == "--ca") {
      ca = v;
    } else if (a == "--table") {
      table = v;
    } else if (a == "--v2ray") {
      v2ray = v;
    } else {
      Die("unknown argument " + a);
    }
  }
  for (char ch : table) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) Die("bad table name");
  }
  if (!netns.empty()) {
    if (netns.find('/') != std::string::npos) Die("bad namespace name");
    std::string path = "/run/netns/" + netns;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Already there (a service started inside it): entering would need CAP_SYS_ADMIN, which a
    // service narrowed to its unit's capabilities does not have.
    struct stat want {
    }, here{};
    bool inside = fd >= 0 && fstat(fd, &want) == 0 && stat("/proc/self/ns/net", &here) == 0 &&
                  want.st_dev == here.st_dev && want.st_ino == here.st_ino;
    if (fd < 0 || (!inside && setns(fd, CLONE_NEWNET) != 0)) {
      Die("cannot enter " + path + ": " + std::strerror(errno));
    }
    close(fd);
  }

  std::string text;
  if (!ReadAll(0, text, kConfigCap)) Die("configuration unreadable or larger than 8 MiB");
  auto parsed = tervik::core::Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) Die("configuration is not JSON");
  TunPorts ports;
  ports.tcp = FreePort(false);
  do {
    ports.dns = FreePort(true);
  } while (ports.dns == ports.tcp);
  auto rw = tervik::engine::testing::RewriteForV2ray(parsed, ports);
  if (!rw.ok()) Die(rw.error().text());

  // Signals are taken by sigtimedwait below; blocked before the child exists so none is lost.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  // A real engine's adapter, and the routes on it, go with the engine when the service dies; the
  // redirects here would outlive us. So the service's death is a stop request like any other (the
  // adapter armed SIGKILL before exec; once the stop is taken by the loop below, SIGTERM will do).
  prctl(PR_SET_PDEATHSIG, SIGTERM);

  // A device and routes of its own are for a namespace a test made, never the machine's own.
  if (rw->hadTun && netns.empty()) Die("a tunnel configuration needs --netns");
  int tun = -1;
  if (rw->hadTun) {
    std::string why;
    tun = AdoptAdapter(&rw->adapter);
    if (tun == -2) FailedToStart("XRAY_TUN_FD is not a tun device");
    if (tun == -1) tun = OpenAdapter(*rw, &why);
    if (tun < 0) FailedToStart("tun " + rw->adapter + ": " + why);
    // What is written back enters from the device with the device's own address as its source and
    // is translated to loopback; both are refused on an ordinary link.
    if (!SetLinkSysctl(rw->adapter, "accept_local", "1") || !SetLinkSysctl(rw->adapter, "route_localnet", "1") ||
        !SetLinkSysctl(rw->adapter, "rp_filter", "0")) {
      Die("cannot set up the device for the return path");
    }
  }
  bool haveTable = false;
  if (rw->hadTun) {
    if (Nft({"-f", "-"}, tervik::engine::testing::NftScript(table, rw->adapter, rw->dnsAddress, ports)) != 0) {
      Die("nft refused the redirect rules");
    }
    haveTable = true;
  }
  if (rw->hadTun && !rw->outboundsInterface.empty()) {
    std::string link = rw->outboundsInterface == "auto" ? BestDefaultLink(rw->adapter) : rw->outboundsInterface;
    if (!BindToLink(link)) {
      DropBinding();
      Nft({"delete", "table", "ip", table}, "");
      Die("cannot bind the engine's traffic to " + link);
    }
  }
  if (tun >= 0) {
    in_addr dns{};
    inet_pton(AF_INET, rw->dnsAddress.c_str(), &dns);
    // Ends with the process; the device goes with its descriptor.
    std::thread([tun, dns] { Reflect(tun, dns.s_addr); }).detach();
  }
  auto dropTable = [&] {
    if (haveTable) {
      Nft({"delete", "table", "ip", table}, "");
      DropBinding();
    }
    haveTable = false;
  };

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    dropTable();
    Die("no pipe");
  }
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    dropTable();
    Die("fork failed");
  }
  if (child == 0) {
    // The engine must not outlive a launcher that was killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    dup2(in[0], 0);
    if (!ca.empty()) setenv("SSL_CERT_FILE", ca.c_str(), 1);
    execl(v2ray.c_str(), v2ray.c_str(), "-config", "stdin:", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  signal(SIGPIPE, SIG_IGN);
  WriteAll(in[1], tervik::core::Dump(rw->config));
  close(in[1]);

  int status = 0;
  bool stopping = false;
  timespec wait{kStopGraceSeconds, 0};
  for (;;) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    siginfo_t info;
    int sig = stopping ? sigtimedwait(&set, &info, &wait) : sigwaitinfo(&set, &info);
    if (sig < 0 && errno == EAGAIN && stopping) {
      kill(child, SIGKILL);  // it had its grace
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      if (!stopping) kill(child, SIGTERM);
      stopping = true;
    }
  }
  dropTable();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Ended by a signal we sent on request: a clean stop.
  return stopping ? 0 : 128 + WTERMSIG(status);
}
