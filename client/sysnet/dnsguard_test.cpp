#include "client/sysnet/dnsguard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/net/fd.h"
#include "client/sysnet/netns_testutil.h"

namespace tervik::sysnet {
namespace {

using ::testing::HasSubstr;
using testing::NetNs;
using ::testing::Not;
using testing::Run;

// ---- the rule text, no root needed ----

TEST(GuardRules, WholeTextIPv4Only) {
  auto r = GuardRules(GuardSpec{});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r,
            "table inet tervik_dnsguard\n"
            "flush table inet tervik_dnsguard\n"
            "table inet tervik_dnsguard {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tip daddr 127.0.0.0/8 accept\n"
            "\t\tip6 daddr ::1 accept\n"
            "\t\tmeta skgid 477030 accept\n"
            "\t\toifname \"tervik\" meta nfproto ipv4 accept\n"
            "\t\tmeta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\toifname \"tervik\" meta nfproto ipv4 accept\n"
            "\t\tmeta l4proto { tcp, udp } th dport { 53, 853 } drop\n"
            "\t}\n"
            "}\n");
  EXPECT_EQ(RemoveRules(), "delete table inet tervik_dnsguard\n");
}

TEST(GuardRules, SpecVariants) {
  struct Case {
    GuardSpec spec;
    std::vector<std::string> has, hasNot;
  };
  const Case cases[] = {
      // IPv6 in the tunnel: the adapter passes both families, in both chains.
      {{"tervik", true, kEngineGroup, ""}, {"\t\toifname \"tervik\" accept\n"}, {"nfproto"}},
      {{"wg-x.1", false, 255, ""},
       {"oifname \"wg-x.1\" meta nfproto ipv4 accept", "meta skgid 255 accept"},
       {"\"tervik\""}},
  };
  for (const auto& c : cases) {
    auto r = GuardRules(c.spec);
    ASSERT_TRUE(r.ok()) << c.spec.Tunnel;
    for (const auto& s : c.has) EXPECT_THAT(*r, HasSubstr(s)) << c.spec.Tunnel;
    for (const auto& s : c.hasNot) EXPECT_THAT(*r, Not(HasSubstr(s))) << c.spec.Tunnel;
  }
}

TEST(GuardRules, RefusesWhatCannotBeWrittenSafely) {
  const GuardSpec bad[] = {
      {"", false, kEngineGroup, ""},
      {"tervik\" accept\nflush ruleset\n#", false, kEngineGroup, ""},  // would end the string in nft
      {"a b", false, kEngineGroup, ""},
      {"sixteen-chars-xx", false, kEngineGroup, ""},  // longer than an interface name can be
      {"..", false, kEngineGroup, ""},
      {"tun/0", false, kEngineGroup, ""},
      {"tervik", false, 0, ""},  // every root program has group 0
  };
  for (const auto& s : bad) EXPECT_FALSE(GuardRules(s).ok()) << s.Tunnel << " " << s.Group;
  EXPECT_TRUE(GuardRules({"fifteen-chars-x", false, 1, ""}).ok());
}

// ---- the guard in network namespaces (root) ----

// A DNS query for "example.com" A with the given ID.
std::string Query(uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  q += std::string(
      "\x07"
      "example\x03"
      "com\x00",
      13);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

// An answer to q: the same message with the response bit set.
std::string Answer(std::string q) {
  if (q.size() > 2) q[2] = static_cast<char>(q[2] | 0x80);
  return q;
}

struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
};

Addr Parse(const std::string& ip, uint16_t port) {
  Addr a;
  if (ip.find(':') == std::string::npos) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &s->sin_addr);
    a.len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &s->sin6_addr);
    a.len = sizeof *s;
    a.family = AF_INET6;
  }
  return a;
}

// DNS stand-ins (UDP and TCP) on sockets made in some namespace, served from a thread of the test.
class DnsStandIn {
 public:
  // Binds UDP on port 53 and TCP on 53 and 853 at each address, in ns.
  bool Listen(NetNs& ns, const std::vector<std::string>& ips) {
    return ns.In([&] {
      for (const auto& ip : ips) {
        for (auto [type, port] : {std::pair{SOCK_DGRAM, 53}, {SOCK_STREAM, 53}, {SOCK_STREAM, 853}}) {
          Addr a = Parse(ip, static_cast<uint16_t>(port));
          net::Fd fd(socket(a.family, type | SOCK_CLOEXEC, 0));
          int one = 1;
          setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) return false;
          if (type == SOCK_STREAM && listen(fd.get(), 16) != 0) return false;
          socks_.push_back({std::move(fd), type});
        }
      }
      return true;
    });
  }
  void Start() {
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> pf;
      for (const auto& s : socks_) pf.push_back({s.fd.get(), POLLIN, 0});
      if (poll(pf.data(), pf.size(), 50) <= 0) continue;
      for (size_t i = 0; i < pf.size(); ++i) {
        if (!(pf[i].revents & POLLIN)) continue;
        int fd = socks_[i].fd.get();
        char buf[512];
        if (socks_[i].type == SOCK_DGRAM) {
          sockaddr_storage from{};
          socklen_t fl = sizeof from;
          ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n <= 0) continue;
          std::string a = Answer(std::string(buf, static_cast<size_t>(n)));
          sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        } else {
          net::Fd c(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
          if (!c.valid()) continue;
          timeval tv{1, 0};
          setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          ssize_t n = recv(c.get(), buf, sizeof buf, 0);
          if (n <= 2) continue;
          std::string a = std::string(buf, 2) + Answer(std::string(buf + 2, static_cast<size_t>(n) - 2));
          send(c.get(), a.data(), a.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  struct Sock {
    net::Fd fd;
    int type;
  };
  std::vector<Sock> socks_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A socket made while the calling thread's effective group is gid (0: as it is). The raw call
// changes this thread alone, as the engine's own group is set for its whole process before exec;
// the socket keeps the group it was made with.
net::Fd SocketOfGroup(int domain, int type, uint32_t gid) {
  const gid_t before = getegid();
  if (gid != 0 && syscall(SYS_setresgid, -1, gid, -1) != 0) return net::Fd();
  net::Fd fd(socket(domain, type, 0));
  if (gid != 0) syscall(SYS_setresgid, -1, before, -1);
  return fd;
}

// True when a query to ip:port over UDP or TCP, from a socket of group gid (0: the test's own),
// made in ns, is answered.
bool Answered(NetNs& ns, const std::string& ip, uint16_t port, bool tcp, uint32_t gid) {
  static std::atomic<uint16_t> ids{1};
  const uint16_t id = ids++;
  return ns.In([&] {
    Addr a = Parse(ip, port);
    net::Fd fd = SocketOfGroup(a.family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, gid);
    auto wait = [&](short ev) {
      pollfd pf{fd.get(), ev, 0};
      return poll(&pf, 1, 700) == 1 && (pf.revents & ev);
    };
    std::string q = Query(id);
    if (tcp) {
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0 && errno != EINPROGRESS) return false;
      if (!wait(POLLOUT)) return false;
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) return false;
      q = std::string{static_cast<char>(0), static_cast<char>(q.size())} + q;
      if (send(fd.get(), q.data(), q.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(q.size())) return false;
    } else if (sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a.ss), a.len) < 0) {
      return false;
    }
    if (!wait(POLLIN)) return false;
    char buf[512];
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    size_t off = tcp ? 2 : 0;
    return n >= static_cast<ssize_t>(off + 3) && static_cast<uint8_t>(buf[off]) == (id >> 8) &&
           static_cast<uint8_t>(buf[off + 1]) == (id & 0xff) && (buf[off + 2] & 0x80);
  });
}

// The tunnel adapter, opened by the test: what the system sends into the tunnel is read here.
class TunReader {
 public:
  bool Open(NetNs& ns, const std::string& name) {
    fd_ = ns.In([&] {
      net::Fd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
      if (!fd.valid() || ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return net::Fd();
      return fd;
    });
    return fd_.valid();
  }
  // Drops what has queued, so a later check sees only new packets.
  void Drain() {
    char buf[2048];
    while (read(fd_.get(), buf, sizeof buf) > 0) {}
  }
  // True when a UDP packet to port 53 came out of the adapter within a short time.
  bool SawDNS() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
    while (std::chrono::steady_clock::now() < end) {
      pollfd pf{fd_.get(), POLLIN, 0};
      if (poll(&pf, 1, 50) != 1) continue;
      uint8_t b[2048];
      ssize_t n = read(fd_.get(), b, sizeof b);
      if (n < 1) continue;
      size_t udp = 0;
      if ((b[0] >> 4) == 4 && n >= 20 && b[9] == 17) udp = (b[0] & 0x0f) * 4u;
      if ((b[0] >> 4) == 6 && n >= 48 && b[6] == 17) udp = 40;
      if (udp != 0 && static_cast<size_t>(n) >= udp + 4 && b[udp + 2] == 0 && b[udp + 3] == 53) return true;
    }
    return false;
  }

 private:
  net::Fd fd_;
};

// Sends one UDP DNS query to ip:53 from ns (the answer is not waited for).
void SendUDP(NetNs& ns, const std::string& ip) {
  ns.InVoid([&] {
    Addr a = Parse(ip, 53);
    net::Fd fd(socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::string q = Query(7);
    sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a.ss), a.len);
  });
}

int GuardTables(NetNs& ns) {
  auto r = Run({"ip", "netns", "exec", ns.name(), "nft", "list", "tables"});
  int n = 0;
  for (size_t p = 0; (p = r.out.find("inet tervik_dnsguard", p)) != std::string::npos; ++p) ++n;
  return n;
}

class DNSGuardNs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (testing::Run({"nft", "--version"}).status != 0) GTEST_SKIP() << "nft is not installed";
    client_ = NetNs::Create(&why);
    if (!client_) GTEST_SKIP() << why;
    server_ = NetNs::Create(&why);
    ASSERT_TRUE(server_) << why;
    // client dg0 (10.77.0.1, fd77::1) <-> dg1 (10.77.0.2, fd77::2) server; the physical route.
    ASSERT_TRUE(client_->Veth("dg0", "dg1", "10.77.0.1/24"));
    ASSERT_TRUE(client_->Ip({"link", "set", "dg1", "netns", server_->name()}));
    ASSERT_TRUE(client_->Ip({"addr", "add", "fd77::1/64", "dev", "dg0", "nodad"}));
    ASSERT_TRUE(server_->Ip({"addr", "add", "10.77.0.2/24", "dev", "dg1"}));
    ASSERT_TRUE(server_->Ip({"addr", "add", "fd77::2/64", "dev", "dg1", "nodad"}));
    ASSERT_TRUE(server_->Ip({"link", "set", "dg1", "up"}));
    // The tunnel adapter, with networks routed into it.
    ASSERT_TRUE(client_->Tun("tervik"));
    ASSERT_TRUE(tun_.Open(*client_, "tervik"));
    ASSERT_TRUE(client_->Ip({"addr", "add", "172.19.0.1/30", "dev", "tervik"}));
    ASSERT_TRUE(client_->Ip({"addr", "add", "fdfe:dcba:9876::1/126", "dev", "tervik", "nodad"}));
    ASSERT_TRUE(client_->Ip({"link", "set", "tervik", "up"}));
    ASSERT_TRUE(client_->Ip({"route", "add", "10.99.0.0/24", "dev", "tervik"}));
    ASSERT_TRUE(client_->Ip({"-6", "route", "add", "fd99::/64", "dev", "tervik"}));
    ASSERT_TRUE(dns_.Listen(*server_, {"10.77.0.2", "fd77::2"}));
    ASSERT_TRUE(dns_.Listen(*client_, {"127.0.0.1", "::1"}));
    dns_.Start();
  }
  void TearDown() override {
    if (client_) client_->InVoid([] { RemoveDNSGuard(); });
  }

  net::Error In(const std::function<net::Error()>& fn) { return client_->In(fn); }
  bool InPlace() {
    return client_->In([] { return DNSGuardInPlace(); });
  }

  std::unique_ptr<NetNs> client_, server_;
  TunReader tun_;
  DnsStandIn dns_;
};

TEST_F(DNSGuardNs, DropsDNSOnThePhysicalRouteAndPassesTheEngineGroup) {
  constexpr uint32_t kGroup = 0x5a5a;
  struct Query {
    std::string ip;
    uint16_t port;
    bool tcp;
  };
  const Query physical[] = {
      {"10.77.0.2", 53, false}, {"10.77.0.2", 53, true}, {"10.77.0.2", 853, true},
      {"fd77::2", 53, false},   {"fd77::2", 53, true},   {"fd77::2", 853, true},
  };
  auto name = [](const Query& q) { return q.ip + ":" + std::to_string(q.port) + (q.tcp ? "/tcp" : "/udp"); };

  // Without the guard every query is answered: the test sees a leak when there is one.
  for (const auto& q : physical) EXPECT_TRUE(Answered(*client_, q.ip, q.port, q.tcp, 0)) << "no guard " << name(q);

  ASSERT_TRUE(In([&] { return InstallDNSGuard({"tervik", false, kGroup, ""}); }).ok());
  EXPECT_TRUE(InPlace());
  for (const auto& q : physical) {
    EXPECT_FALSE(Answered(*client_, q.ip, q.port, q.tcp, 0)) << "leaked " << name(q);
    EXPECT_TRUE(Answered(*client_, q.ip, q.port, q.tcp, kGroup)) << "engine's socket held " << name(q);
    EXPECT_FALSE(Answered(*client_, q.ip, q.port, q.tcp, kGroup + 1)) << "other group leaked " << name(q);
  }
  // Loopback resolvers keep working.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    EXPECT_TRUE(Answered(*client_, ip, 53, false, 0)) << ip;
    EXPECT_TRUE(Answered(*client_, ip, 53, true, 0)) << ip;
  }
  // A query redirected to a loopback resolver (as local DNS proxies do) never leaves the machine.
  ASSERT_EQ(testing::Run({"ip", "netns", "exec", client_->name(), "nft",
                          "add table ip redir ; "
                          "add chain ip redir out { type nat hook output priority -100 ; } ; "
                          "add rule ip redir out ip daddr 10.77.0.9 meta l4proto { tcp, udp } th dport 53 redirect"})
                .status,
            0);
  EXPECT_TRUE(Answered(*client_, "10.77.0.9", 53, false, 0));
  EXPECT_TRUE(Answered(*client_, "10.77.0.9", 53, true, 0));
  testing::Run({"ip", "netns", "exec", client_->name(), "nft", "delete table ip redir"});
  // Other traffic to the same server is untouched.
  EXPECT_FALSE(Answered(*client_, "10.77.0.2", 54, false, 0));  // nothing listens: just no hang

  ASSERT_TRUE(In([] { return RemoveDNSGuard(); }).ok());
  EXPECT_FALSE(InPlace());
  for (const auto& q : physical) EXPECT_TRUE(Answered(*client_, q.ip, q.port, q.tcp, 0)) << "after removal " << name(q);
}

TEST_F(DNSGuardNs, TunnelAdapterPassesIPv6OnlyWhenTheTunnelCarriesIt) {
  struct Case {
    bool ipv6;
    const char* ip;
    bool passes;
  };
  const Case cases[] = {
      {false, "10.99.0.1", true},
      {false, "fd99::1", false},
      {true, "10.99.0.1", true},
      {true, "fd99::1", true},
  };
  // The adapter sees queries without a guard, or the cases below prove nothing.
  tun_.Drain();
  SendUDP(*client_, "fd99::1");
  ASSERT_TRUE(tun_.SawDNS());
  for (const auto& c : cases) {
    ASSERT_TRUE(In([&] { return InstallDNSGuard({"tervik", c.ipv6, kEngineGroup, ""}); }).ok());
    tun_.Drain();
    SendUDP(*client_, c.ip);
    EXPECT_EQ(tun_.SawDNS(), c.passes) << "ipv6=" << c.ipv6 << " " << c.ip;
  }
}

TEST_F(DNSGuardNs, InstallReplacesAndRemovalLeavesNothing) {
  ASSERT_TRUE(In([] { return InstallDNSGuard({"tervik", true, kEngineGroup, ""}); }).ok());
  ASSERT_TRUE(In([] { return InstallDNSGuard({"tervik", false, kEngineGroup, ""}); }).ok());
  EXPECT_EQ(GuardTables(*client_), 1);
  // The second spec is the one in force, not a mix of both.
  auto list = testing::Run({"ip", "netns", "exec", client_->name(), "nft", "list", "table", "inet", "tervik_dnsguard"});
  EXPECT_THAT(list.out, HasSubstr("nfproto ipv4"));
  EXPECT_THAT(list.out, Not(HasSubstr("oifname \"tervik\" accept")));
  EXPECT_FALSE(Answered(*client_, "10.77.0.2", 53, false, 0));

  ASSERT_TRUE(In([] { return RemoveDNSGuard(); }).ok());
  EXPECT_EQ(GuardTables(*client_), 0);
  EXPECT_FALSE(InPlace());

  // A table of another layout under the same name (an older version's, left by a crash) cannot
  // be flushed into this one: it is replaced whole.
  ASSERT_TRUE(In([] {
                return RunNft(
                    "table inet tervik_dnsguard {\n"
                    "\tchain output { type filter hook output priority 10; policy drop; }\n"
                    "\tchain old { type filter hook input priority 0; udp dport 54 drop; }\n"
                    "}\n");
              }).ok());
  ASSERT_TRUE(In([] { return InstallDNSGuard({}); }).ok());
  list = testing::Run({"ip", "netns", "exec", client_->name(), "nft", "list", "table", "inet", "tervik_dnsguard"});
  EXPECT_THAT(list.out, Not(HasSubstr("chain old")));
  EXPECT_THAT(list.out, Not(HasSubstr("policy drop")));
  EXPECT_THAT(list.out, HasSubstr("th dport { 53, 853 } drop"));
  ASSERT_TRUE(In([] { return RemoveDNSGuard(); }).ok());
  EXPECT_EQ(GuardTables(*client_), 0);
  // Removing what is not there is no error (every start does it).
  EXPECT_TRUE(In([] { return RemoveDNSGuard(); }).ok());
}

TEST_F(DNSGuardNs, RefusedRulesLeaveNothingInstalled) {
  // nft refusing the last line of a script installs none of it.
  auto rules = GuardRules({});
  ASSERT_TRUE(rules.ok());
  net::Error e = In([&] { return RunNft(*rules + "add rule inet tervik_dnsguard output bogus drop\n"); });
  EXPECT_FALSE(e.ok());
  EXPECT_THAT(e.text(), HasSubstr("nft не принял правила"));
  EXPECT_THAT(e.text(), HasSubstr("bogus"));
  EXPECT_FALSE(InPlace());
  EXPECT_EQ(GuardTables(*client_), 0);

  // A refused install also takes away a guard installed before: the guard is reported missing and
  // must not be there.
  ASSERT_TRUE(In([] { return InstallDNSGuard({}); }).ok());
  EXPECT_FALSE(In([] { return InstallDNSGuard({"bad name", false, kEngineGroup, ""}); }).ok());
  EXPECT_FALSE(InPlace());

  // A missing program is an error, not a hang.
  e = RunNft(RemoveRules(), "/nonexistent/nft");
  EXPECT_THAT(e.text(), HasSubstr("nft не запускается"));
}

}  // namespace
}  // namespace tervik::sysnet
