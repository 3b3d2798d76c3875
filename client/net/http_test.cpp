/*
 * Runs the HTTP client against small servers on loopback and checks both the reply and what those
 * servers were asked. The SOCKS5 and DNS servers here do their work on background threads that
 * poll a socket beside a stop pipe, and their destructors write one byte to that pipe and join
 * before closing descriptors. They let the kernel choose their ports, so a test takes the address
 * from address() after construction. Requests run on the test's thread, except in the slow lookup
 * test, which needs a thread with its own namespaces.
 */
#include "client/net/http.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "client/net/testing/servers.h"
#include "client/net/testing/silent.h"
#include "client/net/testing/tempdir.h"
#include "client/net/testing/testca.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::HttpsServer;
using testing::SilentPort;
using testing::TestCA;

// Bounds for "ends at once": generous, so a loaded machine never fails the test, yet far below
// the 1 h the stalled servers would otherwise hold the client.
constexpr auto kPrompt = 10s;

// The system resolver blocks in a thread of curl's own; a context that ends during the lookup must
// end the request at once rather than when the resolver gives up. The lookup runs on a thread with
// mount and network namespaces of its own, where resolv.conf names a loopback server that never
// answers and allows one 30 s try.
TEST(Client, ContextEndsASlowSystemLookup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
  testing::TempDir dir;
  const std::string conf = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  // Failures are carried out of the thread in this string, because GTEST_SKIP in the lambda would
  // return from the lambda and not from the test. The join makes reading it, got and took safe
  // without a lock.
  std::string setupErr;
  std::optional<Result<Response>> got;
  Duration took{};
  std::thread t([&] {
    // unshare moves only the calling thread. Mounts are then made private before the bind mount,
    // so the replaced resolv.conf does not spread to the rest of the system.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
      setupErr = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Only this thread (and the resolver threads it starts) sees the private mounts and network.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      setupErr = std::string("mount: ") + std::strerror(errno);
      return;
    }
    // A new network namespace starts with its loopback interface down. The socket serves only as a
    // handle for the ioctls, which read the flags first so that IFF_UP is added to those already
    // set.
    int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ::ioctl(ctl, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(ctl, SIOCSIFFLAGS, &ifr);
    ::close(ctl);
    // Bound but never read, so queries are swallowed in silence. With nothing on the port, the
    // kernel would report it unreachable and the lookup could fail early. The port must be 53
    // because a nameserver line in resolv.conf carries none.
    int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      setupErr = std::string("bind: ") + std::strerror(errno);
      ::close(dns);
      return;
    }
    // Used on this thread so that resolver threads started from it inherit the private namespaces.
    Client c;
    auto start = Clock::now();
    got = c.Get(Context().WithTimeout(300ms), "http://slow-name.example.net/");
    took = Clock::now() - start;
    ::close(dns);
  });
  t.join();
  if (!setupErr.empty()) GTEST_SKIP() << setupErr;
  ASSERT_TRUE(got.has_value());
  // got holds a Result: the optional being set means the call returned, while the Result being
  // false means the request failed, as it must here.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), ErrDeadline()) << got->error().text();
  // The context ends at 300 ms and the resolver's try at 30 s, so a 10 s bound tells the two
  // apart.
  EXPECT_LT(took, kPrompt);
}
// ---- SOCKS5 ----

bool readFull(int fd, void* buf, size_t n) {
  // recv may hand over fewer bytes than asked, so it is repeated until n is used up. A close or an
  // error part way gives false; n of 0 succeeds without reading, as an empty user name or password
  // needs.
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A SOCKS5 server that insists on username/password, takes CONNECT by domain name or IPv4
// address, records what it was told and connects everything to 127.0.0.1.
class Socks5Server {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The accept thread starts last, once the listening socket and the stop pipe it polls
  // exist.
  Socks5Server(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  // The byte is never read back, so the pipe stays readable and wakes the accept thread and every
  // relay. The accept thread is joined first because it may still be adding to conns_.
  ~Socks5Server() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(lfd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  struct Seen {
    std::string user, pass, host;
    int port = 0;
    int addrType = 0;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{lfd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      // The stop pipe is looked at before accepting, so no new connection thread starts once
      // shutdown is noticed.
      if (p[1].revents) return;
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Takes one connection through greeting, password check and connect request, then relays bytes.
  // Each early exit goes through done, which closes whatever is open by then.
  void serve(int c) {
    unsigned char h[2];
    Seen s;
    int up = -1;
    auto done = [&] {
      ::close(c);
      if (up >= 0) ::close(up);
    };
    if (!readFull(c, h, 2) || h[0] != 5) return done();
    std::vector<unsigned char> methods(h[1]);
    if (!readFull(c, methods.data(), methods.size())) return done();
    // Method 2 is username/password; 0xFF tells the client that none of its offers is acceptable.
    bool hasAuth = std::find(methods.begin(), methods.end(), 2) != methods.end();
    unsigned char choice[2] = {5, static_cast<unsigned char>(hasAuth ? 2 : 0xFF)};
    ::send(c, choice, 2, MSG_NOSIGNAL);
    if (!hasAuth) return done();
    unsigned char v, ulen, plen;
    if (!readFull(c, &v, 1) || !readFull(c, &ulen, 1)) return done();
    s.user.resize(ulen);
    if (!readFull(c, s.user.data(), ulen) || !readFull(c, &plen, 1)) return done();
    s.pass.resize(plen);
    if (!readFull(c, s.pass.data(), plen)) return done();
    bool ok = s.user == user_ && s.pass == pass_;
    // Status 0 accepts and anything else refuses. A refused client is dropped before record, so
    // seen() holds only clients with the right credentials.
    unsigned char authReply[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    ::send(c, authReply, 2, MSG_NOSIGNAL);
    if (!ok) return done();
    unsigned char req[4];
    if (!readFull(c, req, 4)) return done();
    s.addrType = req[3];
    unsigned char port[2];
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!readFull(c, ip, 4)) return done();
      s.host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
               std::to_string(ip[3]);
    } else if (req[3] == 3) {
      unsigned char n;
      if (!readFull(c, &n, 1)) return done();
      s.host.resize(n);
      if (!readFull(c, s.host.data(), n)) return done();
    } else {
      // Any other address type, such as 4 for IPv6, is recorded with an empty host and port 0, and
      // the connection is closed without a reply.
      record(s);
      return done();
    }
    if (!readFull(c, port, 2)) return done();
    // The port arrives high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
    s.port = port[0] << 8 | port[1];
    // Recorded before the reply is sent, so a test that calls seen() after its request has
    // returned finds the entry.
    record(s);

    up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the requested port is used, never the host, which is why a name that exists nowhere
    // still reaches the test's server.
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    bool connected = ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    unsigned char reply[10] = {5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 127, 0, 0, 1, 0, 0};
    ::send(c, reply, sizeof reply, MSG_NOSIGNAL);
    if (!connected) return done();
    relay(c, up);
    done();
  }

  void relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0 || p[2].revents) return;
      for (int i = 0; i < 2; i++) {
        if (!p[i].revents) continue;
        ssize_t k = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (k <= 0) return;
        // Index 0 is a, so its bytes go to b, and the other way round. A close, error or short
        // send on either side ends the whole relay.
        if (::send(i == 0 ? b : a, buf, static_cast<size_t>(k), MSG_NOSIGNAL) != k) return;
      }
    }
  }

  void record(const Seen& s) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(s);
  }

  std::string user_, pass_;
  int lfd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread accept_;
  std::vector<std::thread> conns_;  // only touched by the accept thread until it is joined
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(Client, Socks5SendsTheNameAndCredentials) {
  HttpServer srv;
  srv.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy " + req.get_header_value("Host"), "text/plain");
  });
  srv.start();
  Socks5Server proxy("alice", "s3cret:pw");

  ClientOptions o;
  o.socksProxy = proxy.address();
  o.socksUser = "alice";
  o.socksPass = "s3cret:pw";
  o.dnsServer = "127.0.0.1:9";  // ignored with a proxy: the proxy resolves
  std::string host = "only-the-proxy-knows.test";
  auto r = Client(o).Get(Context(), "http://" + host + ":" + std::to_string(srv.port()) + "/");
  ASSERT_TRUE(r) << r.error().text();
  // The server echoes the Host header it received, showing that the name passed through the proxy
  // unchanged.
  EXPECT_EQ(r->body, "via proxy " + host + ":" + std::to_string(srv.port()));
  auto seen = proxy.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].addrType, 3);  // a domain name, not an address
  EXPECT_EQ(seen[0].host, host);
  EXPECT_EQ(seen[0].port, srv.port());
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_EQ(seen[0].pass, "s3cret:pw");

  o.socksPass = "wrong";
  EXPECT_FALSE(Client(o).Get(Context(), "http://" + host + ":" + std::to_string(srv.port()) + "/"));
}

// Sets environment variables for one test and puts the old values back.
struct ScopedEnv {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::string& v) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. nullopt
    // records that the variable was unset, as distinct from empty.
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    // Newest first, so a name set twice ends at its first saved value: unset, then "a", then "b"
    // is undone to "a" and then to unset.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
};

TEST(Client, EnvironmentProxiesAreIgnored) {
  HttpServer srv;
  srv.server().Get("/",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  srv.start();
  SilentPort dead;
  std::string deadProxy = "http://127.0.0.1:" + std::to_string(dead.port);
  ScopedEnv env;
  for (const char* k : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) env.set(k, deadProxy);
  env.set("NO_PROXY", "127.0.0.1,localhost,*");
  env.set("no_proxy", "127.0.0.1,localhost,*");

  auto r = Client().Get(Context().WithTimeout(kPrompt), srv.url() + "/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "direct");

  // With a proxy chosen, NO_PROXY does not send loopback past it.
  Socks5Server proxy("u", "p");
  ClientOptions o;
  o.socksProxy = proxy.address();
  o.socksUser = "u";
  o.socksPass = "p";
  r = Client(o).Get(Context().WithTimeout(kPrompt), srv.url() + "/");
  ASSERT_TRUE(r) << r.error().text();
  // The body would be the same on a direct connection, so the proxy's own record is what proves
  // the route.
  EXPECT_EQ(proxy.seen().size(), 1u);
}

// ---- DNS ----

// A UDP DNS server on loopback answering A and AAAA queries for the names it knows (NODATA when a
// name has no address of the kind asked) and NXDOMAIN otherwise; or, when mute, reading queries
// and never answering.
class DnsServer {
 public:
  explicit DnsServer(std::map<std::string, std::vector<std::string>> names, bool mute = false)
      : names_(std::move(names)), mute_(mute) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~DnsServer() {
    char b = 1;
    [[maybe_unused]] auto n = ::write(stop_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_; }

 private:
  void loop() {
    unsigned char q[512];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes, so anything shorter is dropped uncounted. Mute servers still
      // count the queries they ignore.
      if (n < 12) continue;
      queries_++;
      if (mute_) continue;
      // Question: labels, then type and class.
      size_t i = 12;
      std::string name;
      // Each label is a length byte and its text, ended by a zero byte. For first.test, i goes
      // from 12 to 18 to 23, where the zero is.
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        size_t l = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), l);
        i += l + 1;
      }
      // Covers the closing zero, two bytes of type and two of class; with i at 23 the question
      // ends at 28.
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      int type = q[i + 1] << 8 | q[i + 2];
      // Copying the header and question keeps the query's id, which the client needs to match the
      // reply. Whatever followed the question is left out, so the record counts are cleared below.
      std::vector<unsigned char> r(q, q + qend);
      auto it = names_.find(name);
      r[2] = 0x81;                              // response, recursion desired
      r[3] = it == names_.end() ? 0x83 : 0x80;  // recursion available; NXDOMAIN when unknown
      r[6] = 0, r[7] = 0, r[8] = 0, r[9] = 0, r[10] = 0, r[11] = 0;
      if (it != names_.end()) {
        for (const std::string& ip : it->second) {
          unsigned char b[16];
          int len = inet_pton(AF_INET, ip.c_str(), b) == 1 ? 4 : 16;
          if (len == 16) inet_pton(AF_INET6, ip.c_str(), b);
          // Type 1 (A) takes only 4-byte addresses and type 28 (AAAA) only 16-byte ones. The
          // second condition is needed because another type, such as 15, would otherwise pass with
          // an IPv6 address.
          if ((type == 1) != (len == 4) || (type != 1 && type != 28)) continue;
          r[7]++;
          // 0xC00C points back to the name at offset 12, so it is not repeated. Then come type,
          // class 1, a lifetime of 60 seconds and the address length.
          unsigned char ans[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type), 0, 1, 0, 0,
                                 0,    60,   0, static_cast<unsigned char>(len)};
          r.insert(r.end(), ans, ans + sizeof ans);
          r.insert(r.end(), b, b + len);
        }
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, std::vector<std::string>> names_;
  bool mute_;
  int fd_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  // Atomic because the server thread increments it while the test may be reading.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(Client, DnsServerOptionPinsEveryHop) {
  HttpServer srv;
  srv.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    // Redirects to a different name on the same port, so following it requires a second lookup.
    res.set_redirect("http://second.test:" + std::to_string(req.local_port) + "/end");
  });
  srv.server().Get("/end", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  srv.start();
  // Names the system resolver has never heard of.
  DnsServer dns({{"first.test", {"127.0.0.1"}}, {"second.test", {"127.0.0.1"}}});
  ClientOptions o;
  o.dnsServer = dns.address();
  auto r = Client(o).Get(Context(), "http://first.test:" + std::to_string(srv.port()) + "/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "second.test:" + std::to_string(srv.port()));
  // Two names, each asked for A and AAAA. A redirect target looked up elsewhere would leave the
  // count at 2.
  EXPECT_EQ(dns.queries(), 4);

  auto bad = Client(o).Get(Context(), "http://unknown.test:" + std::to_string(srv.port()) + "/");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("no such host"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace tervik::net
