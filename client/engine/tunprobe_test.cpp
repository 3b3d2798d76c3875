#include "client/engine/tunprobe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "client/net/testing/dns.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/testca.h"

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;
using tervik::net::Clock;
using tervik::net::Context;
using tervik::net::testing::DnsStandIn;
using tervik::net::testing::HttpsServer;
using tervik::net::testing::TestCA;

// The certificate, the DNS table and the URL must all carry this one name, or the 204 case fails.
constexpr char kHost[] = "probe.tervik.test";

// Made on first use and kept, so the CA that signs the servers is the one whose file the probe is
// given.
const TestCA& ProbeCA() {
  static TestCA ca({kHost});
  return ca;
}

// A handler that can be held until the test lets it go (before the server is stopped).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers an Open that came first; the 10s cap frees the handler if Open never
    // comes.
    cv.wait_for(l, 10s, [&] { return open; });
  }
  void Open() {
    // Setting the flag under the lock keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Probe, ChecksTheTunnelDnsThenHttps) {
  enum class Dns { Answers, NoSuchName, Silent };
  struct Case {
    const char* name;
    Dns dns;
    int status;        // 0: the server holds the request
    std::string want;  // "" for success; otherwise the start of the error text
  };
  const Case cases[] = {
      {"204 passes", Dns::Answers, 204, ""},
      {"200 fails", Dns::Answers, 200, "HTTP: ответ 200"},
      {"500 fails", Dns::Answers, 500, "HTTP: ответ 500"},
      {"a held request ends with the context", Dns::Answers, 0, "HTTP: "},
      {"unknown name", Dns::NoSuchName, 204, "DNS: lookup probe.tervik.test on "},
      {"silent DNS ends with the context", Dns::Silent, 204, "DNS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the server and so destroyed after it: the handler uses the gate by
    // reference.
    Gate gate;
    HttpsServer https(ProbeCA());
    int hits = 0;
    https.server().Get("/generate_204", [&](const httplib::Request&, httplib::Response& res) {
      hits++;
      if (c.status == 0) {
        gate.Wait();
        res.status = 204;
        return;
      }
      res.status = c.status;
    });
    https.start();
    // The name is known only to the stand-in: the system's resolver never answers it.
    net::testing::DnsNames names;
    if (c.dns != Dns::NoSuchName) names[kHost] = {"127.0.0.1"};
    DnsStandIn dns(names, c.dns == Dns::Silent);

    core::Endpoints ep;
    ep.tunnelDNS = dns.address();
    ep.connectivityHTTPS = "https://" + std::string(kHost) + ":" + std::to_string(https.port()) + "/generate_204";
    auto start = Clock::now();
    // The 700ms cover both lookups and the request; the held and silent cases use them up.
    auto err = probe(Context().WithTimeout(700ms), ep, ProbeCA().caFile());
    auto took = Clock::now() - start;
    // Opened after the time is taken, so the release cannot shorten it, and before the assertions,
    // since ASSERT_FALSE may leave the test while the handler still waits.
    gate.Open();
    EXPECT_LT(took, 5s);  // bounded by the context, not by a timer of its own
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(hits, 1);
      // One lookup of its own and the client's: each asks A and AAAA of the tunnel's server.
      EXPECT_GE(dns.queries(), 2);
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().rfind(c.want, 0), 0u) << err.text();
    if (c.dns != Dns::Answers) {
      EXPECT_EQ(hits, 0) << "no request without an address";
    }
    // Here the prefix alone would not do: the error must also be the deadline, seen through the
    // "HTTP" or "DNS" wrapping.
    if (c.status == 0 || c.dns == Dns::Silent) {
      EXPECT_TRUE(err.Is(net::ErrDeadline())) << err.text();
    }
  }
}

// The setup of the passing 204 case without the extra CA file, so trust is what makes the
// difference. The "HTTP: " prefix shows that the separate lookup had already succeeded.
TEST(Probe, RefusesACertificateFromAnUntrustedCA) {
  HttpsServer https(ProbeCA());
  https.server().Get("/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  https.start();
  DnsStandIn dns(net::testing::DnsNames{{kHost, {"127.0.0.1"}}});
  core::Endpoints ep;
  ep.tunnelDNS = dns.address();
  ep.connectivityHTTPS = "https://" + std::string(kHost) + ":" + std::to_string(https.port()) + "/generate_204";
  auto err = probe(Context().WithTimeout(5s), ep);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text().rfind("HTTP: ", 0), 0u) << err.text();
}

TEST(TunResolver, PinsTheTunnelDnsAddress) {
  EXPECT_EQ(tunResolver(core::DefaultEndpoints()).server, "172.19.0.2:53");
  DnsStandIn dns(net::testing::DnsNames{{kHost, {"10.9.8.7"}}});
  core::Endpoints ep;
  ep.tunnelDNS = dns.address();
  auto r = tunResolver(ep);
  auto got = r.Lookup(Context().WithTimeout(5s), kHost);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, std::vector<std::string>{"10.9.8.7"});
  auto o = r.ClientOptions();
  EXPECT_EQ(o.dnsServer, dns.address());
  EXPECT_TRUE(o.noReuse);
  EXPECT_TRUE(o.socksProxy.empty());
  EXPECT_EQ(o.timeout, net::Duration{});
}

}  // namespace
}  // namespace tervik::engine
