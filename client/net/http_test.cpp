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
#include "client/net/testing/tempdir.h"
#include "client/net/testing/testca.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::HttpsServer;
using testing::TestCA;

// Bounds for "ends at once": generous, so a loaded machine never fails the test, yet far below
// the 1 h the stalled servers would otherwise hold the client.
constexpr auto kPrompt = 10s;

ClientOptions trusting() {
  ClientOptions o;
  o.extraCAFile = TestCA::Shared().caFile();
  return o;
}

// Holds stalled handlers until the test ends (declared after the server, so it opens first).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  ~Gate() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// A loopback TCP port that completes connections in the kernel and then never says a word.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

TEST(Client, HttpsWithTheExtraCA) {
  HttpsServer srv;
  srv.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo", req.get_header_value("X-Token"));
    res.set_content("привет", "text/plain; charset=utf-8");
  });
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body,
                    "text/plain");
  });
  srv.start();

  Client c(trusting());
  auto r = c.Get(Context(), srv.url() + "/hello", {{"X-Token", "abc"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "привет");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->header("x-echo"), "abc");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("missing"), "");

  auto p = c.Post(Context(), srv.url() + "/echo", std::string(5000, 'b'),
                  {{"Content-Type", "application/json"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "POST application/json " + std::string(5000, 'b'));

  // No type is claimed for a body sent without one.
  auto untyped = c.Post(Context(), srv.url() + "/echo", "{}");
  ASSERT_TRUE(untyped) << untyped.error().text();
  EXPECT_EQ(untyped->body, "POST  {}");

  auto missing = c.Get(Context(), srv.url() + "/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);  // a status is an answer, not an error
}

TEST(Client, RefusesWhatItCannotVerifyOrSpeak) {
  HttpsServer srv;
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  srv.start();

  // The system store alone does not know the test CA.
  auto r = Client().Get(Context(), srv.url() + "/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();

  TestCA other;
  ClientOptions o;
  o.extraCAFile = other.caFile();
  EXPECT_FALSE(Client(o).Get(Context(), srv.url() + "/"));

  o.extraCAFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(Client(o).Get(Context(), srv.url() + "/"));

  Client c(trusting());
  struct Case {
    std::string url, want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"not a url", "parse"},
  };
  for (const auto& k : cases) {
    auto e = c.Get(Context(), k.url);
    ASSERT_FALSE(e) << k.url;
    EXPECT_NE(e.error().text().find(k.want), std::string::npos) << e.error().text();
  }
}

// /r/N redirects to /r/N-1 ... /r/0 answers "done".
void chain(httplib::Server& s, std::atomic<int>* hits = nullptr) {
  s.Get(R"(/r/(\d+))", [hits](const httplib::Request& req, httplib::Response& res) {
    if (hits) (*hits)++;
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.set_redirect("/r/" + std::to_string(n - 1));
  });
}

TEST(Client, RedirectLimit) {
  HttpsServer srv;
  std::atomic<int> hits{0};
  chain(srv.server(), &hits);
  srv.start();
  Client c(trusting());

  auto ten = c.Get(Context(), srv.url() + "/r/10");
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(hits, 11);

  auto eleven = c.Get(Context(), srv.url() + "/r/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "stopped after 10 redirects");

  ClientOptions o = trusting();
  o.maxRedirects = 2;
  EXPECT_TRUE(Client(o).Get(Context(), srv.url() + "/r/2"));
  EXPECT_FALSE(Client(o).Get(Context(), srv.url() + "/r/3"));

  // None followed: the redirect itself is the answer.
  o.maxRedirects = 0;
  auto none = Client(o).Get(Context(), srv.url() + "/r/1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->header("Location"), "/r/0");
}

TEST(Client, NeverFromHttpsToHttp) {
  HttpServer plain;
  plain.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  HttpsServer secure;
  secure.server().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain.url() + "/");
  });
  secure.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  secure.start();
  plain.server().Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.url() + "/");
  });
  plain.server().Get("/upanddown", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure.url() + "/down");
  });

  Client c(trusting());
  auto down = c.Get(Context(), secure.url() + "/down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "redirect from https to http refused");

  auto up = c.Get(Context(), plain.url() + "/up");
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->body, "secure");

  // Starting on http does not license a later https hop to fall back to http.
  auto back = c.Get(Context(), plain.url() + "/upanddown");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "redirect from https to http refused");
}

TEST(Client, RedirectMethodsAndCredentials) {
  HttpServer other;
  std::string seenAuth = "unset";
  other.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    res.set_content("other", "text/plain");
  });
  other.start();
  HttpServer srv;
  srv.server().Post("/302", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/show", 302); });
  srv.server().Post("/307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/show", 307); });
  auto show = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body + ":" + req.get_header_value("Authorization"), "text/plain");
  };
  srv.server().Get("/show", show);
  srv.server().Post("/show", show);
  // Same address, another host name: credentials must not follow.
  srv.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(other.port()) + "/");
  });
  srv.start();

  Client c;
  Headers auth = {{"Authorization", "Bearer t"}};
  auto r302 = c.Post(Context(), srv.url() + "/302", "data", auth);
  ASSERT_TRUE(r302) << r302.error().text();
  EXPECT_EQ(r302->body, "GET::Bearer t");
  auto r307 = c.Post(Context(), srv.url() + "/307", "data", auth);
  ASSERT_TRUE(r307) << r307.error().text();
  EXPECT_EQ(r307->body, "POST:data:Bearer t");

  auto away = c.Get(Context(), srv.url() + "/away", auth);
  ASSERT_TRUE(away) << away.error().text();
  EXPECT_EQ(away->body, "other");
  EXPECT_EQ(seenAuth, "");
}

TEST(Client, BodyCapAndStream) {
  HttpServer srv;
  const std::string big(100000, 'z');
  srv.server().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  srv.start();
  Client c;

  struct Case {
    size_t cap;
    size_t want;
    bool truncated;
  } cases[] = {{0, 0, true}, {100, 100, true}, {99999, 99999, true}, {100000, 100000, false}, {1 << 20, 100000, false}};
  for (const auto& k : cases) {
    auto r = c.Get(Context(), srv.url() + "/big", {}, k.cap);
    ASSERT_TRUE(r) << k.cap << ": " << r.error().text();
    EXPECT_EQ(r->body.size(), k.want) << k.cap;
    EXPECT_EQ(r->truncated, k.truncated) << k.cap;
  }

  size_t got = 0;
  auto all = c.Stream(Context(), {"GET", srv.url() + "/big", {}, ""}, [&](std::string_view piece) {
    got += piece.size();
    return true;
  });
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(got, big.size());
  EXPECT_EQ(all->body, "");

  int calls = 0;
  auto first = c.Stream(Context(), {"GET", srv.url() + "/big", {}, ""}, [&](std::string_view) {
    calls++;
    return false;
  });
  ASSERT_TRUE(first) << first.error().text();  // stopping is not an error
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first->status, 200);
}

TEST(Client, ContextEndsAStalledTransfer) {
  HttpsServer srv;
  Gate gate;
  srv.server().Get("/headers", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  srv.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("part", 4);
        return true;
      }
      gate.wait();
      return false;
    });
  });
  srv.start();
  SilentPort silent;  // TCP accepted by the kernel, TLS never answered
  Client c(trusting());

  const std::string urls[] = {srv.url() + "/headers", srv.url() + "/body",
                              "https://127.0.0.1:" + std::to_string(silent.port) + "/"};
  for (const auto& url : urls) {
    auto start = Clock::now();
    auto r = c.Get(Context().WithTimeout(200ms), url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), ErrDeadline()) << url << ": " << r.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt) << url;

    CancelContext ctx = Context().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    start = Clock::now();
    r = c.Get(ctx, url);
    canceller.join();
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), ErrCanceled()) << url << ": " << r.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt) << url;
  }

  // The client's own limit is a deadline too.
  ClientOptions o = trusting();
  o.timeout = 200ms;
  auto r = Client(o).Get(Context(), srv.url() + "/headers");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadline())) << r.error().text();
  EXPECT_EQ(r.error().text(), "timeout 200ms exceeded: context deadline exceeded");

  // The connect limit covers the TLS handshake and counts as a deadline as well.
  o = trusting();
  o.connectTimeout = 200ms;
  r = Client(o).Get(Context(), "https://127.0.0.1:" + std::to_string(silent.port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadline())) << r.error().text();

  // An ended context sends nothing.
  CancelContext done = Context().WithCancel();
  done.cancel();
  EXPECT_EQ(c.Get(done, srv.url() + "/headers").error(), ErrCanceled());
}

// The system resolver blocks in a thread of curl's own; a context that ends during the lookup must
// end the request at once rather than when the resolver gives up. The lookup runs on a thread with
// mount and network namespaces of its own, where resolv.conf names a loopback server that never
// answers and allows one 30 s try.
TEST(Client, ContextEndsASlowSystemLookup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
  testing::TempDir dir;
  const std::string conf = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  std::string setupErr;
  std::optional<Result<Response>> got;
  Duration took{};
  std::thread t([&] {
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
    int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ::ioctl(ctl, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(ctl, SIOCSIFFLAGS, &ifr);
    ::close(ctl);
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
    Client c;
    auto start = Clock::now();
    got = c.Get(Context().WithTimeout(300ms), "http://slow-name.example.net/");
    took = Clock::now() - start;
    ::close(dns);
  });
  t.join();
  if (!setupErr.empty()) GTEST_SKIP() << setupErr;
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), ErrDeadline()) << got->error().text();
  EXPECT_LT(took, kPrompt);
}

TEST(Client, ConnectionReuse) {
  HttpsServer srv;
  srv.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  srv.start();
  auto ports = [&](const Client& c) {
    std::set<std::string> seen;
    for (int i = 0; i < 3; i++) {
      auto r = c.Get(Context(), srv.url() + "/port");
      EXPECT_TRUE(r) << r.error().text();
      if (r) seen.insert(r->body);
    }
    return seen.size();
  };
  Client reuse(trusting());
  EXPECT_EQ(ports(reuse), 1u);
  ClientOptions o = trusting();
  o.noReuse = true;
  Client fresh(o);
  EXPECT_EQ(ports(fresh), 3u);
}

TEST(Client, ConcurrentRequestsOnOneClient) {
  HttpsServer srv;
  srv.server().Get(R"(/n/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.matches[1].str(), "text/plain");
  });
  srv.start();
  Client c(trusting());
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        std::string n = std::to_string(t * 100 + i);
        auto r = c.Get(Context(), srv.url() + "/n/" + n);
        if (r && r->body == n) good++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 60);
}

// ---- SOCKS5 ----

bool readFull(int fd, void* buf, size_t n) {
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
    ::pipe2(stop_, O_CLOEXEC);
    accept_ = std::thread([this] { acceptLoop(); });
  }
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
      if (p[1].revents) return;
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }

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
      s.host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
               "." + std::to_string(ip[3]);
    } else if (req[3] == 3) {
      unsigned char n;
      if (!readFull(c, &n, 1)) return done();
      s.host.resize(n);
      if (!readFull(c, s.host.data(), n)) return done();
    } else {
      record(s);
      return done();
    }
    if (!readFull(c, port, 2)) return done();
    s.port = port[0] << 8 | port[1];
    record(s);

    up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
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
  srv.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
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
    ::pipe2(stop_, O_CLOEXEC);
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
      if (n < 12) continue;
      queries_++;
      if (mute_) continue;
      // Question: labels, then type and class.
      size_t i = 12;
      std::string name;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        size_t l = q[i];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), l);
        i += l + 1;
      }
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      int type = q[i + 1] << 8 | q[i + 2];
      std::vector<unsigned char> r(q, q + qend);
      auto it = names_.find(name);
      r[2] = 0x81;  // response, recursion desired
      r[3] = it == names_.end() ? 0x83 : 0x80;  // recursion available; NXDOMAIN when unknown
      r[6] = 0, r[7] = 0, r[8] = 0, r[9] = 0, r[10] = 0, r[11] = 0;
      if (it != names_.end()) {
        for (const std::string& ip : it->second) {
          unsigned char b[16];
          int len = inet_pton(AF_INET, ip.c_str(), b) == 1 ? 4 : 16;
          if (len == 16) inet_pton(AF_INET6, ip.c_str(), b);
          if ((type == 1) != (len == 4) || (type != 1 && type != 28)) continue;
          r[7]++;
          unsigned char ans[] = {0xC0, 0x0C, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60,
                                 0, static_cast<unsigned char>(len)};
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
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(ResolveWith, AsksOnlyTheGivenServer) {
  using V = std::vector<std::string>;
  DnsServer dns({{"vpn.tervik.test", {"10.1.2.3"}},
                 {"dual.test", {"2001:db8::7", "10.0.0.1", "10.0.0.2"}},
                 {"six.test", {"2001:db8::1"}}});
  auto r = ResolveWith(Context(), dns.address(), "vpn.tervik.test");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, V{"10.1.2.3"});
  EXPECT_EQ(dns.queries(), 2);  // A and AAAA
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "dual.test"), (V{"10.0.0.1", "10.0.0.2", "2001:db8::7"}));
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "six.test"), V{"2001:db8::1"});

  auto missing = ResolveWith(Context(), dns.address(), "nowhere.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lookup nowhere.test on " + dns.address() + ": no such host");

  // Addresses need no question; names need exactly one server.
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "192.0.2.1"), V{"192.0.2.1"});
  EXPECT_EQ(*ResolveWith(Context(), dns.address(), "[::1]"), V{"::1"});
  EXPECT_FALSE(ResolveWith(Context(), "", "vpn.tervik.test").ok());
  EXPECT_FALSE(ResolveWith(Context(), dns.address() + ",8.8.8.8", "vpn.tervik.test").ok());
  EXPECT_FALSE(ResolveWith(Context(), "not-an-ip", "vpn.tervik.test").ok());
}

TEST(ResolveWith, SilentServerEndedByTheContext) {
  DnsServer mute({}, true);
  auto start = Clock::now();
  auto r = ResolveWith(Context().WithTimeout(300ms), mute.address(), "vpn.tervik.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrDeadline());
  EXPECT_LT(Clock::now() - start, kPrompt);

  CancelContext ctx = Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  r = ResolveWith(ctx, mute.address(), "vpn.tervik.test");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCanceled());
  EXPECT_GE(mute.queries(), 1);
}

TEST(Client, DnsServerOptionPinsEveryHop) {
  HttpServer srv;
  srv.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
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
  EXPECT_EQ(dns.queries(), 4);

  auto bad = Client(o).Get(Context(), "http://unknown.test:" + std::to_string(srv.port()) + "/");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("no such host"), std::string::npos) << bad.error().text();
}

}  // namespace
}  // namespace tervik::net
