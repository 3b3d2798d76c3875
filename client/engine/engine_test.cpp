// The adapter over a real engine (Debian's v2ray) with a real Shadowsocks server on loopback:
// dialling, the probes and their answers, and what a dead server or a stopped engine gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "client/engine/core.h"
#include "client/engine/engine_testutil.h"
#include "client/net/testing/poll.h"
#include "client/net/testing/servers.h"

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;
using tervik::core::Json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace t = tervik::engine::testing;

// The connectivity check: answers 204 unless told otherwise, one scripted answer per request.
class ProbeServer {
 public:
  // A default Answer is an immediate 204, so a script entry spells out only what differs, and
  // {500, 0ms} is a plain failure.
  struct Answer {
    int status = 204;
    Duration delay{};
  };
  // The handler keeps its counters under mu but sleeps outside it, so slow answers overlap and the
  // number of requests running at once can be measured. The server starts last, once the route is
  // in place.
  ProbeServer() {
    // One request per connection: the engine holds a closed client's upstream half-open for a while,
    // which would otherwise keep server threads waiting for a next request.
    srv.server().set_keep_alive_max_count(1);
    srv.server().Get("/generate_204", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::unique_lock<std::mutex> l(mu);
        ++total;
        ports.insert(req.remote_port);
        // Scripted answers go out in order of arrival, one per request, and bring their own delay.
        // The shared delay applies only once the script is empty.
        if (!script.empty()) {
          a = script.front();
          script.pop_front();
        } else {
          a.delay = delay;
        }
        // The count goes up inside the max, so the peak includes this request: with three already
        // running it records 4.
        maxInflight = std::max(maxInflight, ++inflight);
        cv.notify_all();
        // Waiting gives up mu, so other requests can still enter and be counted while this one is
        // held. The notify just before it is for waitInflight, which sleeps on the same condition
        // variable.
        cv.wait(l, [this] { return !hold; });
      }
      std::this_thread::sleep_for(a.delay);  // a slow server
      {
        // A request counts as in flight through its hold and its delay. Nobody is notified here
        // because waitInflight waits only for the count to rise.
        std::lock_guard<std::mutex> l(mu);
        --inflight;
      }
      res.status = a.status;
    });
    srv.start();
  }
  // This body runs before the members are destroyed, so handlers still waiting on hold are woken
  // while mu and cv exist.
  ~ProbeServer() { release(); }
  void release() {
    // hold changes under mu, so a handler cannot check it, miss the wake-up and then sleep for
    // good.
    std::lock_guard<std::mutex> l(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits for requests being served now, not the total so far. Returns false if n are not reached
  // within 20 seconds, so a caller is never stuck.
  bool waitInflight(int n) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, [&] { return inflight >= n; });
  }
  int requests() {
    std::lock_guard<std::mutex> l(mu);
    return total;
  }

  net::testing::HttpServer srv;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Answer> script;
  Duration delay{};
  // While true, handlers stop after being counted and before answering. Tests set it before the
  // requests it should catch and end it with release().
  bool hold = false;
  int total = 0, inflight = 0, maxInflight = 0;
  // Client ports seen. A reused connection would repeat its port, leaving fewer entries here than
  // requests in total.
  std::set<int> ports;
};

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    https.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("127.0.0.1\nnot this line\n", "text/plain");
    });
    https.server().Get("/__down", [this](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.get_param_value("bytes"));
      // The body is cut before it is handed over, so the response is complete in itself and merely
      // smaller than asked: 1000000 with shortBy 1 sends 999999 bytes.
      res.set_content(std::string(n - shortBy, 'z'), "application/octet-stream");
    });
    https.start();
    geo.server().Get("/json/", [](const httplib::Request& req, httplib::Response& res) {
      // The query field echoes the address the request came from, so the IP that Geo reports is
      // the one the server really saw.
      Json j{{"status", "success"}, {"country", "Германия"}, {"countryCode", "DE"},
             {"city", "Берлин"},    {"isp", "Loopback"},     {"query", req.remote_addr}};
      res.set_content(j.dump(), "application/json");
    });
    geo.start();
  }
  // Held requests are let go first. The Shadowsocks server is a fixture member and still runs at
  // this point, which is why its pid is handed to the check for leftover children.
  void TearDown() override {
    probe.release();
    EXPECT_THAT(t::Children({ss.pid()}), IsEmpty()) << "an engine was left behind";
  }

  // The URLs come from servers that SetUp has started. The speed test address ends in "bytes=" so
  // that the size can be appended, and the /__down handler reads it back.
  StartOptions Opts() {
    StartOptions o;
    o.launcher = t::V2ray();
    o.endpoints.connectivityHTTP = probe.srv.url() + "/generate_204";
    o.endpoints.ipEcho = https.url() + "/";
    o.endpoints.speedTest = https.url() + "/__down?bytes=";
    o.endpoints.geo = geo.url() + "/json/?lang=ru&fields=status,country,countryCode,city,isp,query";
    o.extraCAFile = net::testing::TestCA::Shared().caFile();
    return o;
  }
  // Outbounds: "ss" through the Shadowsocks server (also the default route), "direct", "dead" to a
  // server that is not there, and `extra` more direct ones.
  std::shared_ptr<Core> Start(std::vector<std::string> tags, int extra = 0) {
    std::vector<Json> outs{ss.Outbound("ss"), t::Freedom("direct"), t::DeadServer("dead")};
    for (int i = 0; i < extra; ++i) outs.push_back(t::Freedom("d" + std::to_string(i)));
    auto r = Core::Start(Context(), t::Config(outs), tags, Opts());
    // A fatal assertion cannot be used in a function that returns a value, so a failed start
    // yields null and each test asserts on the pointer before using it.
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }

  t::SsServer ss;
  t::EchoServer echo;
  ProbeServer probe;
  net::testing::HttpsServer https;
  net::testing::HttpServer geo;
  // Bytes held back from each /__down answer. It must not exceed the size asked for, since the
  // subtraction is unsigned.
  size_t shortBy = 0;
};

TEST_F(RealEngine, DialReachesTheEchoServer) {
  auto core = Start({"ss", "direct"});
  ASSERT_TRUE(core);
  const std::string port = std::to_string(echo.port());
  // An IP literal and a name the far side resolves, through a server, straight out and by routing.
  for (auto [tag, addr] : {std::pair{"ss", "127.0.0.1:" + port},
                           {"ss", "localhost:" + port},
                           {"direct", "127.0.0.1:" + port},
                           {"", "localhost:" + port}}) {
    auto c = core->Dial(Context().WithTimeout(10s), tag, addr);
    ASSERT_TRUE(c.ok()) << tag << " " << addr << ": " << c.error().text();
    std::string msg = "hello through " + std::string(tag);
    ASSERT_TRUE(c->WriteAll(Context().WithTimeout(10s), msg).ok());
    std::string got;
    // A stream may return the echo in pieces, so reads are joined until the length matches. An
    // empty successful read means the far side closed, and without the check for it the loop would
    // never end.
    while (got.size() < msg.size()) {
      auto r = c->Read(Context().WithTimeout(10s));
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_FALSE(r->empty()) << "closed early";
      got += *r;
    }
    EXPECT_EQ(got, msg);
  }
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(RealEngine, DialThroughADeadServerCarriesNothing) {
  auto core = Start({"dead"});
  ASSERT_TRUE(core);
  auto c = core->Dial(Context().WithTimeout(10s), "dead", "127.0.0.1:" + std::to_string(echo.port()));
  if (c.ok()) {
    // The engine may accept the request before it reaches the server; nothing comes back.
    (void)c->WriteAll(Context().WithTimeout(5s), "ping");
    auto r = c->Read(Context().WithTimeout(10s));
    EXPECT_TRUE(!r.ok() || r->empty());
  }
  EXPECT_TRUE(core->Close().ok());
}

// Each ping is one warm-up request and then three timed ones. With timed answers of 0, 1500 and
// 300 ms the result is the middle one, so it must be at least 300 ms and below 1500 ms. A warm-up
// other than 204 ends the ping after a single request.
TEST_F(RealEngine, PingAnswers) {
  auto core = Start({"ss", "direct", "dead"});
  ASSERT_TRUE(core);
  struct Case {
    std::string name;
    std::deque<ProbeServer::Answer> script;
    bool ok;
    std::string err;
    Duration atLeast;
    Duration below;
    int requests;
  };
  const Case cases[] = {
      // The larger of two successes: 300 ms, not 100 ms.
      {"one timed failure", {{204, 0ms}, {204, 100ms}, {500, 0ms}, {204, 300ms}}, true, "", 300ms, 60s, 4},
      {"middle of three", {{204, 0ms}, {204, 0ms}, {204, 1500ms}, {204, 300ms}}, true, "", 300ms, 1500ms, 4},
      {"warm-up not 204", {{200, 0ms}}, false, "ответ 200", {}, {}, 1},
      {"no timed success",
       {{204, 0ms}, {500, 0ms}, {404, 0ms}, {200, 0ms}},
       false,
       "нет ответа после прогрева",
       {},
       {},
       4},
  };
  for (const auto& c : cases) {
    {
      // The counters restart for each case because the server is shared by them all. The lock is
      // dropped before Ping, as the handler needs it to answer.
      std::lock_guard<std::mutex> l(probe.mu);
      probe.script = c.script;
      probe.total = 0;
      probe.ports.clear();
    }
    auto r = core->Ping(Context(), "ss");
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "ok" : r.error().text());
    if (c.ok) {
      EXPECT_GE(*r, c.atLeast) << c.name;
      EXPECT_LT(*r, c.below) << c.name;
    } else {
      EXPECT_EQ(r.error().text(), c.err) << c.name;
    }
    std::lock_guard<std::mutex> l(probe.mu);
    EXPECT_EQ(probe.total, c.requests) << c.name;
    // Keep-alives off: every request came on a connection of its own.
    EXPECT_EQ(static_cast<int>(probe.ports.size()), c.requests) << c.name;
  }

  // The last case used up its script, so these requests get the default 204.
  auto direct = core->Ping(Context(), "direct");
  ASSERT_TRUE(direct.ok()) << direct.error().text();
  EXPECT_GT(*direct, Duration::zero());
  EXPECT_FALSE(core->Ping(Context(), "dead").ok());
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(RealEngine, PingEndsWithTheContext) {
  auto core = Start({"direct"});
  ASSERT_TRUE(core);
  probe.hold = true;
  auto r = core->Ping(Context().WithTimeout(300ms), "direct");
  EXPECT_FALSE(r.ok());
  probe.release();
  EXPECT_TRUE(core->Close().ok());
}

// Eleven tags go in and ten results come out, since d0 is listed twice. Nine of them reach the
// probe server with four requests each, 36 in total; "dead" never gets there.
TEST_F(RealEngine, PingAllBoundsAndFailures) {
  std::vector<std::string> tags;
  for (int i = 0; i < 8; ++i) tags.push_back("d" + std::to_string(i));
  tags.push_back("dead");
  tags.push_back("ss");
  auto core = Start(tags, 8);
  ASSERT_TRUE(core);
  // The delay keeps requests open long enough to overlap; with instant answers the peak could stay
  // at one even when pings run in parallel.
  probe.delay = 30ms;
  tags.push_back("d0");  // a repeated tag is pinged once
  auto got = core->PingAll(Context(), tags);
  ASSERT_EQ(got.size(), 10u);
  for (const auto& [tag, d] : got) {
    if (tag == "dead") {
      EXPECT_EQ(d, kNoAnswer);
    } else {
      EXPECT_GT(d, Duration::zero()) << tag;
    }
  }
  std::lock_guard<std::mutex> l(probe.mu);
  EXPECT_LE(probe.maxInflight, 4);
  EXPECT_GE(probe.maxInflight, 2) << "pings ran one at a time";
  EXPECT_EQ(probe.total, 9 * 4);
}

// Six tags compete for four slots. The cancel comes only once four warm-ups are held at the
// server, so two tags are certain to be still waiting.
TEST_F(RealEngine, PingAllCancelledWhileTagsWait) {
  std::vector<std::string> tags;
  for (int i = 0; i < 6; ++i) tags.push_back("d" + std::to_string(i));
  auto core = Start(tags, 6);
  ASSERT_TRUE(core);
  EXPECT_THAT(core->PingAll(Context(), {}), IsEmpty());

  probe.hold = true;
  net::CancelContext ctx = Context().WithCancel();
  // PingAll blocks this thread, so the cancel has to come from another. If four requests never
  // arrive, the wait times out and cancels anyway, and the test fails instead of hanging.
  std::thread canceller([&] {
    probe.waitInflight(4);
    ctx.cancel();
  });
  auto got = core->PingAll(ctx, tags);
  canceller.join();
  ASSERT_EQ(got.size(), 6u);
  for (const auto& [tag, d] : got) EXPECT_EQ(d, kNoAnswer) << tag;
  // Only the four warm-ups that held a slot ever reached the server.
  EXPECT_EQ(probe.requests(), 4);
  probe.release();
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(RealEngine, CloseWhileProbesRun) {
  std::vector<std::string> tags;
  for (int i = 0; i < 6; ++i) tags.push_back("d" + std::to_string(i));
  auto core = Start(tags, 6);
  ASSERT_TRUE(core);
  probe.hold = true;
  std::map<std::string, Duration> got;
  std::thread pinger([&] { got = core->PingAll(Context(), tags); });
  ASSERT_TRUE(probe.waitInflight(4));
  // The requests are still held here, so Close has to cut them off rather than wait for answers.
  // The context is never cancelled: the stop alone must end PingAll.
  EXPECT_TRUE(core->Close().ok());
  // got is written by the other thread and may be read only after this join.
  pinger.join();
  probe.release();
  // The pings cut off by the stop and those that had not begun all count as no answer.
  ASSERT_EQ(got.size(), 6u);
  for (const auto& [tag, d] : got) EXPECT_EQ(d, kNoAnswer) << tag;
  EXPECT_EQ(probe.requests(), 4);
}

TEST_F(RealEngine, ExitIPDownloadAndGeo) {
  auto core = Start({"ss", "direct"});
  ASSERT_TRUE(core);
  for (std::string tag : {"ss", "direct"}) {
    auto ip = core->ExitIP(Context(), tag);
    ASSERT_TRUE(ip.ok()) << tag << ": " << ip.error().text();
    EXPECT_EQ(*ip, "127.0.0.1\n");

    auto speed = core->Download(Context(), tag, 1000000);
    ASSERT_TRUE(speed.ok()) << speed.error().text();
    EXPECT_GT(*speed, 0.0);

    auto place = core->Geo(Context(), tag);
    ASSERT_TRUE(place.ok()) << place.error().text();
    EXPECT_EQ(place->IP, "127.0.0.1");
    EXPECT_EQ(place->Text(), "Германия, Берлин");
  }
  shortBy = 1;
  auto speed = core->Download(Context(), "ss", 1000000);
  ASSERT_FALSE(speed.ok());
  // The transfer itself succeeds, so the shortfall is found by comparing the bytes received with
  // the size requested.
  EXPECT_EQ(speed.error().text(), "пришло 999999 из 1000000 байт");
  EXPECT_EQ(core->Download(Context(), "ss", 0).error().text(), "неверный объём загрузки: 0 байт");
  EXPECT_FALSE(core->ExitIP(Context(), "dead").ok());
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(RealEngine, ClientIsBoundAndTimed) {
  auto core = Start({"ss"});
  ASSERT_TRUE(core);
  auto client = core->Client("ss", 10s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto r = (*client)->Get(Context(), https.url() + "/");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);

  probe.hold = true;
  auto quick = core->Client("ss", 300ms);
  ASSERT_TRUE(quick.ok());
  // The context has no deadline, so only the client's own 300 ms limit can end this request while
  // the server holds it.
  EXPECT_FALSE((*quick)->Get(Context(), probe.srv.url() + "/generate_204").ok());
  probe.release();
  // A tag that was not passed to Start is refused when the client is asked for, before any
  // request.
  EXPECT_FALSE(core->Client("never-given", 1s).ok());
  EXPECT_TRUE(core->Close().ok());
}

TEST_F(RealEngine, EverythingFailsAfterClose) {
  auto core = Start({"ss"});
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->Close().ok());
  // A second Close succeeds as well.
  EXPECT_TRUE(core->Close().ok());
  auto stopped = [](const Error& e) { return e == ErrStopped(); };
  EXPECT_TRUE(stopped(core->Ping(Context(), "ss").error()));
  EXPECT_TRUE(stopped(core->ExitIP(Context(), "ss").error()));
  EXPECT_TRUE(stopped(core->Download(Context(), "ss", 10).error()));
  EXPECT_TRUE(stopped(core->Geo(Context(), "ss").error()));
  EXPECT_TRUE(stopped(core->Client("ss", 1s).error()));
  EXPECT_TRUE(stopped(core->Dial(Context(), "ss", "127.0.0.1:1").error()));
  // PingAll has no error to return, so a stopped engine shows as no answer for each tag, the empty
  // one included.
  auto all = core->PingAll(Context(), {"ss", ""});
  EXPECT_EQ(all, (std::map<std::string, Duration>{{"ss", kNoAnswer}, {"", kNoAnswer}}));
  EXPECT_EQ(probe.requests(), 0);
}

// One outbound the engine does not know fails the whole start, even though its tag is not among
// those requested, and the error names the protocol.
TEST_F(RealEngine, RejectedConfigurationAndKilledEngine) {
  std::vector<Json> outs{ss.Outbound("ss"), Json{{"tag", "odd"}, {"protocol", "no-such-protocol"}}};
  auto r = Core::Start(Context(), t::Config(outs), {"ss"}, Opts());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("no-such-protocol"));

  auto core = Start({"ss"});
  ASSERT_TRUE(core);
  kill(core->Pid(), SIGKILL);
  // The death is noticed some time after the signal, so the test polls Running before relying on
  // the stopped state.
  ASSERT_TRUE(net::testing::Eventually([&] { return !core->Running(); }));
  EXPECT_EQ(core->Ping(Context(), "ss").error(), ErrStopped());
  // Unlike a Close that stops a live engine, this one reports that the engine ended by itself,
  // with signal 9 for the SIGKILL above.
  EXPECT_EQ(core->Close().text(), "ядро завершилось само (сигнал 9)");
}

}  // namespace
}  // namespace tervik::engine
