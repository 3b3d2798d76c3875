#include "client/core/valve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "client/core/json.h"
#include "client/net/testing/servers.h"
#include "client/net/testing/testca.h"

using namespace tervik::core;
using tervik::net::Client;
using tervik::net::ClientOptions;
using tervik::net::Context;
using tervik::net::testing::HttpsServer;
using tervik::net::testing::TestCA;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::vector<std::string> kBuiltinSorted = {
    "45.121.184.0/22",  "103.10.124.0/23",  "103.28.54.0/23",  "146.66.152.0/21", "153.254.86.0/24",
    "155.133.224.0/19", "162.254.192.0/21", "185.25.180.0/22", "190.217.32.0/22", "192.69.96.0/22",
    "205.196.6.0/24",   "208.64.200.0/22",  "208.78.164.0/22"};

// A GetSDRConfig answer shaped like Valve's, with one point of presence per relay list.
std::string sdrBody(const std::vector<std::vector<std::string>>& pops) {
  Json j = {{"revision", 1700000000}, {"pops", Json::object()}, {"certs", Json::array()}};
  int n = 0;
  for (const auto& relays : pops) {
    Json rs = Json::array();
    for (const std::string& r : relays) {
      rs.push_back({{"ipv4", r}, {"port_range", {27015, 27060}}});
    }
    j["pops"]["pop" + std::to_string(n++)] = {{"desc", "Somewhere"}, {"geo", {4.9, 52.3}}, {"relays", rs}};
  }
  return Dump(j);
}

}  // namespace

TEST(ValveAddress, ParseIPv4) {
  struct Case {
    const char* in;
    bool ok;
  };
  const Case cases[] = {
      {"1.2.3.4", true},        {"0.0.0.0", true},     {"255.255.255.255", true},
      {"155.133.248.36", true}, {"256.1.1.1", false},  {"01.2.3.4", false},
      {"1.2.3", false},         {"1.2.3.4.5", false},  {"1.2.3.4 ", false},
      {" 1.2.3.4", false},      {"", false},           {"::ffff:1.2.3.4", false},
      {"2001:db8::1", false},   {"1..3.4", false},     {"1.2.3.", false},
      {"1234.1.1.1", false},    {"1.2.3.4/32", false}, {"0x1.2.3.4", false},
      {"+1.2.3.4", false},      {"1.2.3.00", false},
  };
  for (const Case& c : cases) {
    uint32_t ip = 0;
    EXPECT_EQ(ParseIPv4(c.in, ip), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(IPv4String(ip), c.in);
    }
  }
}

TEST(ValveNets, BuiltinAlone) {
  EXPECT_EQ(PrefixStrings(ValveNets({})), kBuiltinSorted);
  EXPECT_EQ(ValveBuiltin().size(), 13u);
  EXPECT_EQ(ValveBuiltin().front().String(), "103.10.124.0/23");
  // The Valve probe address lies in the built-in list.
  uint32_t probe;
  ASSERT_TRUE(ParseIPv4("155.133.248.36", probe));
  EXPECT_EQ(PrefixStrings(ValveNets({"155.133.248.36"})), kBuiltinSorted);
}

TEST(ValveNets, RelaysOutsideBecomeHosts) {
  struct Case {
    const char* name;
    std::vector<std::string> relays;
    std::vector<std::string> extra;  // added to the built-in list
  };
  const Case cases[] = {
      {"inside and outside", {"155.133.230.10", "203.0.113.7"}, {"203.0.113.7/32"}},
      {"repeats give one host", {"203.0.113.7", "198.51.100.1", "203.0.113.7"}, {"198.51.100.1/32", "203.0.113.7/32"}},
      {"edges of a built-in network", {"155.133.224.0", "155.133.255.255", "155.134.0.0"}, {"155.134.0.0/32"}},
      {"texts that are not IPv4 are skipped", {"", "::1", "x", "10.0.0.1"}, {"10.0.0.1/32"}},
      {"lowest and highest addresses", {"255.255.255.255", "0.0.0.1"}, {"0.0.0.1/32", "255.255.255.255/32"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = PrefixStrings(ValveNets(c.relays));
    std::vector<std::string> want = kBuiltinSorted;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    std::vector<IPNet> nets = ValveNets(c.relays);
    for (size_t i = 1; i < nets.size(); ++i) EXPECT_LE(nets[i - 1].addr, nets[i].addr) << c.name;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(ValveSDR, Parse) {
  auto two = ParseSDR(sdrBody({{"155.133.230.10"}, {"203.0.113.7"}}));
  ASSERT_TRUE(two.ok()) << two.error().text();
  std::vector<std::string> got = *two;
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("155.133.230.10", "203.0.113.7"));
  EXPECT_THAT(PrefixStrings(ValveNets(*two)), ::testing::Contains("203.0.113.7/32"));
  EXPECT_EQ(ValveNets(*two).size(), 14u);

  auto mixed =
      ParseSDR(R"({"pops":{"a":{"relays":[{"ipv4":"2001:db8::1"},{"ipv4":"::ffff:1.2.3.4"},{"ipv4":"1.2.3.4"},)"
               R"({"ipv4":"1.2.3.4"},{"ipv6":"2001:db8::2"},{"ipv4":7},"x",null]},"b":[],"c":{"relays":{}}}})");
  ASSERT_TRUE(mixed.ok()) << mixed.error().text();
  EXPECT_THAT(*mixed, ElementsAre("1.2.3.4", "1.2.3.4"));

  // A stray bad byte in a text that is not read does not cost the relays.
  auto badText = ParseSDR(
      "{\"pops\":{\"s\xe3o\":{\"desc\":\"S\xe3o Paulo\",\"relays\":"
      "[{\"ipv4\":\"203.0.113.7\"}]}}}");
  ASSERT_TRUE(badText.ok()) << badText.error().text();
  EXPECT_THAT(*badText, ElementsAre("203.0.113.7"));
}

TEST(ValveSDR, NoRelays) {
  const char* const bodies[] = {
      R"({"pops":{}})",
      R"({"pops":{"a":{"relays":[{"ipv4":"2001:db8::1"},{"ipv4":"::ffff:1.2.3.4"}]}}})",
      R"({"pops":{"a":{"relays":[]}}})",
      R"({"revision":5})",
      R"({"pops":[]})",
      R"([])",
      R"("pops")",
  };
  for (const char* b : bodies) {
    auto r = ParseSDR(b);
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_EQ(r.error().text(), "в ответе Valve нет ретрансляторов") << b;
  }
}

TEST(ValveSDR, DeepNesting) {
  // Nesting past the bound fails the answer as a JSON error before any value is built, wherever
  // it sits: unclosed, closed, or followed by more keys (which once copied the deep value
  // recursively and overflowed the stack).
  const size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  for (const std::string& body :
       {std::string(depth, '['), R"({"pops":{"a":{"relays":)" + deep + "}}}",
        R"({"pops":{"a":{"relays":)" + deep + R"(,"desc":"x"},"b":{"relays":[{"ipv4":"1.2.3.4"}]}}})",
        R"({"revision":)" + deep + R"(,"pops":{"b":{"relays":[{"ipv4":"1.2.3.4"}]}}})"}) {
    auto r = ParseSDR(body);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrTooDeep())) << r.error().text();
  }
  // Within the bound an unread deep value costs nothing.
  auto fine = ParseSDR(R"({"x":)" + std::string(90, '[') + std::string(90, ']') +
                       R"(,"pops":{"b":{"relays":[{"ipv4":"1.2.3.4"}]}}})");
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  EXPECT_THAT(*fine, ElementsAre("1.2.3.4"));
}

TEST(ValveSDR, ManyPointsOfPresence) {
  // Point-of-presence names are the answer's own keys; 100,000 of them read in linear time (an
  // ordered object's lookup per inserted key made this quadratic). The bound only catches that.
  std::string body = R"({"pops":{)";
  for (int i = 0; i < 100000; ++i) body += "\"p" + std::to_string(i) + "\":{},";
  body += R"("last":{"relays":[{"ipv4":"203.0.113.7"}]}}})";
  tervik::net::Result<std::vector<std::string>> r = std::vector<std::string>();
  std::chrono::nanoseconds took = std::chrono::hours(1);
  for (int run = 0; run < 3; ++run) {  // the best of three, so a busy machine does not fail it
    auto start = std::chrono::steady_clock::now();
    r = ParseSDR(body);
    took = std::min<std::chrono::nanoseconds>(took, std::chrono::steady_clock::now() - start);
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(*r, ElementsAre("203.0.113.7"));
  // A quadratic reader takes seconds here, a linear one a few milliseconds (the benchmark has the
  // figure); the bound only catches the blow-up, so a loaded two-core machine never fails it.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(ValveSDR, LoneSurrogateInATextKeepsTheRelays) {
  auto r = ParseSDR(R"({"pops":{"a":{"desc":"S\udc00o Paulo","relays":[{"ipv4":"203.0.113.7"}]}}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(*r, ElementsAre("203.0.113.7"));
}

TEST(ValveSDR, NotJSON) {
  for (const char* b : {"", "{", "<html>busy</html>", "{\"pops\":{\"a\":{\"relays\":[{\"ipv4\":\"1.2.3.4\"}"}) {
    auto r = ParseSDR(b);
    ASSERT_FALSE(r.ok()) << b;
    EXPECT_NE(r.error().text(), "в ответе Valve нет ретрансляторов") << b;
    EXPECT_FALSE(r.error().text().empty());
  }
}

// A loopback Steam Web API: each game id answers with a configured status and body.
class ValveFetch : public ::testing::Test {
 protected:
  struct Answer {
    int status = 200;
    std::string body;
  };

  void SetUp() override {
    srv_.server().Get("/ISteamApps/GetSDRConfig/v1/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      std::string app = req.get_param_value("appid");
      asked_.push_back(app);
      queries_.push_back(req.params.size());
      userAgents_.push_back(req.get_header_value("User-Agent"));
      auto it = answers_.find(app);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/json");
    });
    srv_.start();
    ClientOptions o;
    o.extraCAFile = TestCA::Shared().caFile();
    client_ = std::make_unique<Client>(o);
  }

  // The server's handlers use the members below it, which are gone before srv_ itself.
  void TearDown() override {
    client_.reset();
    srv_.stop();
  }

  void answer(int app, int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[std::to_string(app)] = {status, std::move(body)};
  }

  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> l(mu_);
    return asked_;
  }

  HttpsServer srv_;
  std::unique_ptr<Client> client_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> asked_;
  std::vector<size_t> queries_;
  std::vector<std::string> userAgents_;
};

TEST_F(ValveFetch, BothGamesAnswer) {
  answer(1422450, 200, sdrBody({{"203.0.113.7", "155.133.230.10"}}));
  answer(730, 200, sdrBody({{"203.0.113.7"}, {"198.51.100.9"}}));
  auto r = FetchValve(Context(), *client_, srv_.url());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(asked(), ElementsAre("1422450", "730"));
  EXPECT_EQ(queries_, (std::vector<size_t>{1, 1}));
  // The request carries no header of the program's own.
  for (const std::string& ua : userAgents_) EXPECT_THAT(ua, ::testing::Not(HasSubstr("tervik")));
  ASSERT_EQ(r->size(), 4u);
  // Deadlock's relays come first; repeats across games stay until ValveNets.
  std::vector<std::string> first(r->begin(), r->begin() + 2);
  std::sort(first.begin(), first.end());
  EXPECT_THAT(first, ElementsAre("155.133.230.10", "203.0.113.7"));
  EXPECT_EQ(ValveNets(*r).size(), 13u + 2u);
}

TEST_F(ValveFetch, OneGameFails) {
  struct Case {
    const char* name;
    Answer deadlock, cs2;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"deadlock down", {503, "busy"}, {200, sdrBody({{"198.51.100.9"}})}, {"198.51.100.9"}},
      {"cs2 has no relays", {200, sdrBody({{"203.0.113.7"}})}, {200, R"({"pops":{}})"}, {"203.0.113.7"}},
      {"cs2 answers garbage", {200, sdrBody({{"203.0.113.7"}})}, {200, "\x01\x02"}, {"203.0.113.7"}},
  };
  for (const Case& c : cases) {
    answer(1422450, c.deadlock.status, c.deadlock.body);
    answer(730, c.cs2.status, c.cs2.body);
    auto r = FetchValve(Context(), *client_, srv_.url());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST_F(ValveFetch, BothFailGiveTheLastError) {
  struct Case {
    const char* name;
    Answer deadlock, cs2;
    std::string want;
  };
  const Case cases[] = {
      {"statuses", {500, ""}, {403, "no"}, "Valve ответил 403"},
      {"empty pops then status", {200, R"({"pops":{}})"}, {502, ""}, "Valve ответил 502"},
      {"status then ipv6 only",
       {429, ""},
       {200, R"({"pops":{"a":{"relays":[{"ipv4":"2001:db8::1"}]}}})"},
       "в ответе Valve нет ретрансляторов"},
      {"any status but 200", {301, ""}, {204, ""}, "Valve ответил 204"},
  };
  for (const Case& c : cases) {
    answer(1422450, c.deadlock.status, c.deadlock.body);
    answer(730, c.cs2.status, c.cs2.body);
    auto r = FetchValve(Context(), *client_, srv_.url());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST_F(ValveFetch, SingleGame) {
  answer(730, 200, sdrBody({{"203.0.113.7"}}));
  auto r = fetchSDR(Context(), *client_, 730, srv_.url() + "/");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(*r, ElementsAre("203.0.113.7"));
  EXPECT_THAT(asked(), ElementsAre("730"));
}

TEST_F(ValveFetch, BodyIsCappedAt2MiB) {
  // Valid JSON, but its end lies past the cap: what is read is cut and does not parse.
  std::string pad(3u << 20, 'x');
  answer(730, 200, R"({"pops":{"a":{"relays":[{"ipv4":"203.0.113.7"}]}},"pad":")" + pad + "\"}");
  auto r = fetchSDR(Context(), *client_, 730, srv_.url());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text(), "в ответе Valve нет ретрансляторов");

  // Just under the cap parses.
  std::string small(kValveMaxBody - 100, ' ');
  answer(730, 200, R"({"pops":{"a":{"relays":[{"ipv4":"203.0.113.7"}]}}})" + small);
  auto ok = fetchSDR(Context(), *client_, 730, srv_.url());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
}

TEST_F(ValveFetch, TransportErrorsAndCancellation) {
  // Nothing listens on the port of a stopped server.
  std::string url;
  {
    HttpsServer gone;
    url = gone.url();
  }
  auto r = FetchValve(Context(), *client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("Valve")));

  // Without the test CA the server's certificate is refused.
  answer(730, 200, sdrBody({{"203.0.113.7"}}));
  Client plain;
  EXPECT_FALSE(fetchSDR(Context(), plain, 730, srv_.url()).ok());

  tervik::net::CancelContext ctx = Context().WithCancel();
  ctx.cancel();
  EXPECT_FALSE(FetchValve(ctx, *client_, srv_.url()).ok());
}

// A stalled answer ends with the caller's deadline; the handler is released by the test.
TEST(ValveFetchStall, EndsWithTheContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  HttpsServer srv;
  srv.server().Get("/ISteamApps/GetSDRConfig/v1/", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    res.set_content(R"({"pops":{}})", "application/json");
  });
  srv.start();
  ClientOptions o;
  o.extraCAFile = TestCA::Shared().caFile();
  Client client(o);
  auto started = std::chrono::steady_clock::now();
  auto r = FetchValve(Context().WithTimeout(std::chrono::milliseconds(300)), client, srv.url());
  EXPECT_FALSE(r.ok());
  // Far below the two 15-second limits: the caller's deadline is what ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
}
