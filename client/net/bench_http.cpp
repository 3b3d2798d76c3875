// Cost of one request on the loopback: plain and TLS, with and without connection reuse.
#include <benchmark/benchmark.h>

#include "client/net/http.h"
#include "client/net/testing/servers.h"

namespace tervik::net {
namespace {

using testing::HttpServer;
using testing::HttpsServer;
using testing::TestCA;

// Only the loop is timed: starting the server and building the client come before it. With reuse,
// one client can carry its connection from one iteration to the next.
void run(benchmark::State& state, bool tls, bool noReuse) {
  std::unique_ptr<testing::LoopbackServer> srv;
  if (tls) {
    srv = std::make_unique<HttpsServer>();
  } else {
    srv = std::make_unique<HttpServer>();
  }
  // The server closes a connection after this many requests, so a low cap would mix reconnects
  // into the reused figures.
  srv->server().set_keep_alive_max_count(1000000);
  srv->server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1024, 'x'), "application/octet-stream");
  });
  srv->start();
  ClientOptions o;
  o.extraCAFile = TestCA::Shared().caFile();
  o.noReuse = noReuse;
  Client c(o);
  std::string url = srv->url() + "/";
  for (auto _ : state) {
    auto r = c.Get(Context(), url);
    // A failed request or another status marks the run as an error, so a quick failure is not
    // reported as a good time.
    if (!r || r->status != 200) state.SkipWithError("request failed");
  }
}

void BM_HttpReused(benchmark::State& s) { run(s, false, false); }
void BM_HttpsReused(benchmark::State& s) { run(s, true, false); }
// With noReuse set, an iteration also pays for the TCP connect and the TLS handshake; set against
// BM_HttpsReused, this shows their cost.
void BM_HttpsFresh(benchmark::State& s) { run(s, true, true); }
BENCHMARK(BM_HttpReused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsReused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HttpsFresh)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tervik::net

BENCHMARK_MAIN();
