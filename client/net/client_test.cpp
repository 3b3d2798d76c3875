// The HTTP client against loopback servers of the test kit; the cases that need POSIX stand-ins
// (namespaces, a SOCKS server, the environment) are in http_test.cpp.
#include "client/net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "client/net/testing/dns.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/silent.h"
#include "client/net/testing/tempdir.h"
#include "client/net/testing/testca.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;
using testing::DnsStandIn;
using testing::HttpServer;
using testing::HttpsServer;
using testing::SilentPort;
using testing::TestCA;

// Bounds for "ends at once": generous, so a loaded machine never fails the test, yet far below
// the 1 h the stalled servers would otherwise hold the client.
constexpr auto kPrompt = 10s;

// Default options plus the shared test CA file, which lets a client accept the certificate of an
// HttpsServer. The options come back by value, so a test can change a limit on its own copy
// without touching another test.
ClientOptions trusting() {
  ClientOptions o;
  o.extraCAFile = TestCA::Shared().caFile();
  return o;
}

// Holds stalled handlers until the test ends (declared after the server, so it opens first).
struct Gate {
  std::mutex mu;
  // Handlers block on this with a predicate, so one that arrives after open was set returns at
  // once instead of waiting for a notification that has already gone out.
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  // Wakes every waiter, not just one: the stall test sends several requests to gated routes, so
  // more than one handler may be parked here when the test ends.
  ~Gate() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// Round trip over TLS: request headers and body reach the handler, and status, body and headers
// come back. The handlers echo what they received, so one comparison of the answer covers both
// directions.
TEST(Client, HttpsWithTheExtraCA) {
  HttpsServer srv;
  srv.server().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo", req.get_header_value("X-Token"));
    res.set_content("привет", "text/plain; charset=utf-8");
  });
  srv.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
  });
  srv.start();

  Client c(trusting());
  auto r = c.Get(Context(), srv.url() + "/hello", {{"X-Token", "abc"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "привет");
  EXPECT_FALSE(r->truncated);
  // Header lookup ignores case, and an absent header reads as an empty string rather than an
  // error.
  EXPECT_EQ(r->header("x-echo"), "abc");
  EXPECT_EQ(r->header("CONTENT-TYPE"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("missing"), "");

  auto p = c.Post(Context(), srv.url() + "/echo", std::string(5000, 'b'), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "POST application/json " + std::string(5000, 'b'));

  // No type is claimed for a body sent without one.
  auto untyped = c.Post(Context(), srv.url() + "/echo", "{}");
  // The echo joins method, content type and body with single spaces, so an absent type leaves two
  // spaces in a row: "POST", an empty string, "{}".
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

  // A well-formed CA file that did not sign the server's certificate: supplying some extra CA must
  // not be enough to pass verification.
  TestCA other;
  ClientOptions o;
  o.extraCAFile = other.caFile();
  EXPECT_FALSE(Client(o).Get(Context(), srv.url() + "/"));

  // An unreadable CA file shows up as a failed request; constructing the client with such a path
  // does not itself fail.
  o.extraCAFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(Client(o).Get(Context(), srv.url() + "/"));

  Client c(trusting());
  // want is a fragment searched for in the error text, so the wording around it may change without
  // breaking the case.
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
  // Fetching /r/N costs N redirects and N+1 requests: /r/2 goes to /r/1, then /r/0, for three
  // hits. The pointer is copied into the handler, so a counter passed in must live as long as
  // requests can arrive.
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

  // Ten redirects are still within the default limit; with the final answer that makes 11 hits.
  auto ten = c.Get(Context(), srv.url() + "/r/10");
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(hits, 11);

  // One hop more than the limit is an error, and the last redirect response is not handed back in
  // its place.
  auto eleven = c.Get(Context(), srv.url() + "/r/11");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text(), "stopped after 10 redirects");

  ClientOptions o = trusting();
  // The limit counts redirects, not requests: /r/2 takes two redirects and three requests and
  // passes, while /r/3 needs a third redirect and fails.
  o.maxRedirects = 2;
  EXPECT_TRUE(Client(o).Get(Context(), srv.url() + "/r/2"));
  EXPECT_FALSE(Client(o).Get(Context(), srv.url() + "/r/3"));

  // None followed: the redirect itself is the answer.
  o.maxRedirects = 0;
  auto none = Client(o).Get(Context(), srv.url() + "/r/1");
  ASSERT_TRUE(none) << none.error().text();
  // Zero differs from the other limits: where a limit of 2 turns the surplus redirect into an
  // error, 0 returns the 302 as a success, with Location left as the relative path the server
  // sent.
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->header("Location"), "/r/0");
}

// Two servers that redirect to each other cover both directions. The handlers capture the servers
// by reference and build the target URL when a request arrives, which lets each name the other.
TEST(Client, NeverFromHttpsToHttp) {
  HttpServer plain;
  plain.server().Get("/",
                     [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
  plain.start();
  HttpsServer secure;
  secure.server().Get("/down",
                      [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain.url() + "/"); });
  secure.server().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
  secure.start();
  // The two routes here start on plain http. /up makes one upgrade and succeeds; /upanddown goes
  // to https and then through /down back to http, so a check that compared hops with the starting
  // scheme alone would miss it.
  plain.server().Get("/up",
                     [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secure.url() + "/"); });
  plain.server().Get(
      "/upanddown", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(secure.url() + "/down"); });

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
  // Starts as a value no request would produce, so the final comparison with an empty string
  // proves the handler ran and found no Authorization header.
  std::string seenAuth = "unset";
  other.server().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    seenAuth = req.get_header_value("Authorization");
    res.set_content("other", "text/plain");
  });
  other.start();
  HttpServer srv;
  srv.server().Post("/302", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/show", 302); });
  srv.server().Post("/307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/show", 307); });
  // Answers "method:body:authorization". It is registered for GET and POST because the redirect
  // status decides which of the two arrives.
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
  // After a 302 the POST becomes a GET and its body is dropped, hence nothing between the colons.
  // The credentials stay, since the redirect remains on the same server.
  EXPECT_EQ(r302->body, "GET::Bearer t");
  auto r307 = c.Post(Context(), srv.url() + "/307", "data", auth);
  ASSERT_TRUE(r307) << r307.error().text();
  // A 307 repeats the request as it was, with method, body and credentials intact.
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
    // A cap of 0 keeps nothing; it does not mean unlimited. truncated tells whether bytes were
    // dropped, not whether the cap was reached: for the 100000-byte body a cap of 99999 sets it
    // and a cap of exactly 100000 does not.
    size_t want;
    bool truncated;
  } cases[] = {{0, 0, true}, {100, 100, true}, {99999, 99999, true}, {100000, 100000, false}, {1 << 20, 100000, false}};
  for (const auto& k : cases) {
    auto r = c.Get(Context(), srv.url() + "/big", {}, k.cap);
    ASSERT_TRUE(r) << k.cap << ": " << r.error().text();
    EXPECT_EQ(r->body.size(), k.want) << k.cap;
    EXPECT_EQ(r->truncated, k.truncated) << k.cap;
  }

  // Sizes are summed because the body may arrive in several pieces whose boundaries the test
  // cannot rely on. The returned body stays empty, as the callback has already received the data.
  size_t got = 0;
  auto all = c.Stream(Context(), {"GET", srv.url() + "/big", {}, "", {}, {}}, [&](std::string_view piece) {
    got += piece.size();
    return true;
  });
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(got, big.size());
  EXPECT_EQ(all->body, "");

  // Returning false ends the transfer after the first piece. The callback must not run again, and
  // the status received before the body is still reported.
  int calls = 0;
  auto first = c.Stream(Context(), {"GET", srv.url() + "/big", {}, "", {}, {}}, [&](std::string_view) {
    calls++;
    return false;
  });
  ASSERT_TRUE(first) << first.error().text();  // stopping is not an error
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first->status, 200);
}

// The three URLs stall at different stages: before response headers, in the middle of a body, and
// during the TLS handshake. Each is ended once by a deadline and once by a cancel from another
// thread, and the error must name the right one of the two.
TEST(Client, ContextEndsAStalledTransfer) {
  HttpsServer srv;
  Gate gate;
  srv.server().Get("/headers", [&](const httplib::Request&, httplib::Response&) { gate.wait(); });
  srv.server().Get("/body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The provider is called again for each further chunk. At offset 0 it sends four bytes, so
      // the client has a started body; the next call has a nonzero offset and blocks until the
      // gate opens, then returns false to abort the response.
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
    // Compared with == rather than Is: when the caller's context ends the transfer, its error
    // comes back without added text.
    EXPECT_EQ(r.error(), ErrDeadline()) << url << ": " << r.error().text();
    EXPECT_LT(Clock::now() - start, kPrompt) << url;

    // The request gets a plain Context copied from this owner. Both share one state, so cancel()
    // on the owner reaches the transfer in progress.
    CancelContext ctx = Context().WithCancel();
    std::thread canceller([&] {
      // A caller that gives up later, mostly while the transfer stalls (the silent port shows
      // nothing to wait for); a cancel before it began ends it the same way.
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    start = Clock::now();
    r = c.Get(ctx, url);
    // Joined before the assertions, because a failing ASSERT returns from the test, and destroying
    // a thread that is still joinable terminates the process. The thread also uses ctx by
    // reference, which goes away with this iteration.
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
  // Is() looks through the wrapping: the client's own limit puts its duration in front of the
  // context error, so the text tells it apart from a deadline set by the caller.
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
// The server answers with the client's source port, so the number of distinct answers stands for
// the number of connections used.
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
      // EXPECT and the test of r below take the place of ASSERT, which cannot be used in a lambda
      // that returns a value. A failed request adds no port and so also lowers the count.
      EXPECT_TRUE(r) << r.error().text();
      if (r) seen.insert(r->body);
    }
    return seen.size();
  };
  Client reuse(trusting());
  // Three requests in a row share one connection by default; with noReuse each opens its own,
  // giving three ports.
  EXPECT_EQ(ports(reuse), 1u);
  ClientOptions o = trusting();
  o.noReuse = true;
  Client fresh(o);
  EXPECT_EQ(ports(fresh), 3u);
}

// The check sees the address a name resolved to where it is dialled, so a name pointing at this
// machine is refused like the literal; a connection pooled by an unchecked request is not reused.
TEST(Client, PeerCheckSeesTheDialledAddress) {
  HttpsServer srv;
  std::atomic<int> hits{0};
  srv.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  srv.start();
  // Resolves the test name to loopback, so the literal and the named URL both reach the same
  // server and must give the check the same address.
  DnsStandIn dns(testing::DnsNames{{"sub.tervik.test", {"127.0.0.1"}}});
  ClientOptions o = trusting();
  o.dnsServer = dns.address();
  Client c(o);
  const std::string port = std::to_string(srv.port());
  // Sent without a check, so it leaves a reusable connection behind and sets hits to 1. The
  // literal case below would succeed over that connection if the pool ignored the check.
  ASSERT_TRUE(c.Get(Context(), "https://127.0.0.1:" + port + "/x"));
  ASSERT_EQ(hits, 1);
  struct Case {
    std::string name, url;
  } cases[] = {
      {"literal", "https://127.0.0.1:" + port + "/x"},
      {"name", "https://sub.tervik.test:" + port + "/x"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<std::string> asked;
    Request req;
    req.url = cs.url;
    // A non-empty Error refuses the address and becomes the result of the request; an empty Error
    // lets the dial go on.
    req.peerCheck = [&](const std::string& ip) {
      asked.push_back(ip);
      return Error::New("не туда");
    };
    auto r = c.Do(Context().WithTimeout(20s), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "не туда");
    // The check gets the bare IP, without port or host name, and is asked once: a refusal is not
    // followed by another attempt.
    EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
    // Still the single hit of the unchecked request: the refusal comes before any HTTP request
    // reaches the handler.
    EXPECT_EQ(hits, 1);
  }
  // A check that lets the address through changes nothing.
  Request req;
  req.url = "https://127.0.0.1:" + port + "/x";
  req.peerCheck = [](const std::string&) { return Error(); };
  auto r = c.Do(Context().WithTimeout(20s), req);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

// A refused redirect must leave the target untouched, which is why the target is a separate server
// with its own counter.
TEST(Client, RedirectCheckRefusesBeforeFollowing) {
  HttpsServer target;
  std::atomic<int> targetHits{0};
  target.server().Get("/y", [&](const httplib::Request&, httplib::Response& res) {
    ++targetHits;
    res.set_content("y", "text/plain");
  });
  target.start();
  HttpsServer srv;
  srv.server().Get(
      "/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(target.url() + "/y", 302); });
  srv.start();
  Client c(trusting());
  std::vector<std::string> asked;
  Request req;
  req.url = srv.url() + "/away";
  // Receives the full URL of the next hop. The address the request starts with is not passed to
  // it, so asked ends up with one entry, the target.
  req.redirectCheck = [&](const std::string& to) {
    asked.push_back(to);
    return Error::New("чужой адрес");
  };
  auto r = c.Do(Context().WithTimeout(20s), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "чужой адрес");
  EXPECT_EQ(asked, std::vector<std::string>{target.url() + "/y"});
  EXPECT_EQ(targetHits, 0);
  // The same Request is sent again with a permitting check, so the check alone accounts for the
  // different outcome.
  req.redirectCheck = [](const std::string&) { return Error(); };
  auto ok = c.Do(Context().WithTimeout(20s), req);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, "y");
}

// Six threads share one client and make ten requests each. A response delivered to the wrong
// caller would show up as a lower count, as would a failed request.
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
        // Unique across threads while i stays below 100: thread 2 at step 5 asks for 205, which no
        // other thread requests. t is captured by value because the loop goes on changing it while
        // threads start.
        std::string n = std::to_string(t * 100 + i);
        auto r = c.Get(Context(), srv.url() + "/n/" + n);
        if (r && r->body == n) good++;
      }
    });
  // The threads use the client, the server and the counter by reference, so they must finish
  // before good is read and before those locals are destroyed.
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 60);
}

}  // namespace
}  // namespace tervik::net
