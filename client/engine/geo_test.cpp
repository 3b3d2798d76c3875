// Geolocation answers, their display text, and the short-text reader shared with the exit probe,
// read from loopback servers with an ordinary client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/engine/core.h"
#include "client/net/testing/servers.h"

namespace tervik::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(PlaceText, Table) {
  struct Case {
    Place p;
    std::string want;
  };
  const Case cases[] = {
      {{"1.2.3.4", "Germany", "DE", "Франкфурт-на-Майне", ""}, "Германия, Франкфурт-на-Майне"},
      // The table wins over the service's name, after the code is trimmed and upper-cased.
      {{"", "Nederland", " fi ", "Хельсинки", ""}, "Финляндия, Хельсинки"},
      {{"", "", "us", "", ""}, "США"},
      // A city-state: the city equal to the name in any letter case is dropped.
      {{"", "Сингапур", "SG", "Сингапур", ""}, "Сингапур"},
      {{"", "", "SG", "СИНГАПУР", ""}, "Сингапур"},
      // The same city in Latin letters is a different text and stays.
      {{"", "", "SG", "Singapore", ""}, "Сингапур, Singapore"},
      // Outside the table: the service's name, trimmed.
      {{"", "  Нидерланды\t", "NL", " Амстердам ", ""}, "Нидерланды, Амстердам"},
      {{"", " Нидерланды ", "NL", "", ""}, "Нидерланды"},
      {{"", "Нидерланды", "NL", "  ", ""}, "Нидерланды"},
      // No name at all: the city alone, or nothing.
      {{"", " ", "XX", " Амстердам ", ""}, "Амстердам"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.Text(), c.want) << c.p.Country << "/" << c.p.CC << "/" << c.p.City;
}

TEST(PlaceText, CountryTable) {
  const std::pair<const char*, const char*> table[] = {
      {"DE", "Германия"}, {"FR", "Франция"},   {"FI", "Финляндия"}, {"TR", "Турция"}, {"US", "США"},
      {"RU", "Россия"},   {"KZ", "Казахстан"}, {"SG", "Сингапур"},  {"JP", "Япония"}, {"IL", "Израиль"},
  };
  for (auto [cc, name] : table) EXPECT_EQ(CountryName(cc), name);
  for (const char* cc : {"GB", "NL", "de", "", "DEU"}) EXPECT_EQ(CountryName(cc), "") << cc;
}

TEST(ParseGeo, Answers) {
  struct Case {
    std::string name, body;
    bool ok;
    std::string err;  // a piece of the error text
    Place want;
  };
  const Case cases[] = {
      {"success",
       R"({"status":"success","country":"Германия","countryCode":"DE","city":"Франкфурт","isp":"Hetzner","query":"5.6.7.8"})",
       true,
       "",
       {"5.6.7.8", "Германия", "DE", "Франкфурт", "Hetzner"}},
      // Values are copied as they came, white space included; unknown keys are ignored.
      {"untrimmed",
       R"({"status":"success","query":" 5.6.7.8 ","city":" X ","extra":[1,2],"isp":null})",
       true,
       "",
       {" 5.6.7.8 ", "", "", " X ", ""}},
      {"failed lookup",
       R"({"status":"fail","message":"private range","query":"10.0.0.1"})",
       false,
       "сервис адресов не ответил",
       {}},
      {"status in other case", R"({"status":"Success","query":"5.6.7.8"})", false, "сервис адресов не ответил", {}},
      {"no status", R"({"query":"5.6.7.8"})", false, "сервис адресов не ответил", {}},
      {"success without query", R"({"status":"success","country":"США"})", false, "сервис адресов не ответил", {}},
      {"success with empty query", R"({"status":"success","query":""})", false, "сервис адресов не ответил", {}},
      {"not json", "<html>rate limited</html>", false, "parse error", {}},
      {"empty body", "", false, "parse error", {}},
      {"cut short", R"({"status":"success","query":"5.6)", false, "parse error", {}},
      {"not an object", R"(["success"])", false, "не объект JSON", {}},
      {"null", "null", false, "сервис адресов не ответил", {}},
      // A bad byte in a name is read as U+FFFD; the rest of the answer stands.
      {"bad UTF-8 in a name",
       "{\"status\":\"success\",\"query\":\"5.6.7.8\",\"isp\":\"Tele\xff\"}",
       true,
       "",
       {"5.6.7.8", "", "", "", "Tele\xEF\xBF\xBD"}},
      {"wrong type", R"({"status":"success","query":12345})", false, "\"query\"", {}},
      // A lone surrogate escape is bad text like any other: U+FFFD, the answer stands.
      {"lone surrogate in a name",
       R"({"status":"success","query":"5.6.7.8","city":"M\ud800nchen","isp":"\udfff"})",
       true,
       "",
       {"5.6.7.8", "", "", "M\xEF\xBF\xBDnchen", "\xEF\xBF\xBD"}},
      {"nested past the bound",
       R"({"status":"success","query":"5.6.7.8","x":)" + std::string(core::kMaxJsonDepth + 1, '[') +
           std::string(core::kMaxJsonDepth + 1, ']') + "}",
       false,
       "exceeded max depth",
       {}},
  };
  for (const auto& c : cases) {
    auto r = ParseGeo(c.body);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_THAT(r.error().text(), HasSubstr(c.err)) << c.name;
    }
  }
}

TEST(PlaceJson, KeysAndLenientReading) {
  Place p{"1.2.3.4", "Германия", "DE", "Берлин", "Hetzner"};
  EXPECT_EQ(core::Dump(core::Json(p)),
            R"({"ip":"1.2.3.4","country":"Германия","cc":"DE","city":"Берлин","isp":"Hetzner"})");
  EXPECT_EQ(core::Dump(core::Json(Place{})), R"({"ip":"","country":"","cc":"","city":"","isp":""})");
  EXPECT_EQ(core::Json(p).get<Place>(), p);

  Place q = p;
  from_json(core::Json::parse(R"({"city":"Мюнхен","cc":7,"isp":null,"other":1})"), q);
  EXPECT_EQ(q, (Place{"1.2.3.4", "Германия", "DE", "Мюнхен", "Hetzner"}));
}

class GeoServed : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.server().Get("/json/", [this](const httplib::Request& req, httplib::Response& res) {
      query = req.get_param_value("fields");
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv.server().Get("/text", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/plain");
    });
    srv.start();
  }
  net::testing::HttpServer srv;
  net::Client client;
  std::string body;
  int status = 200;
  std::string query;
};

TEST_F(GeoServed, GeoWithReadsTheService) {
  body =
      R"({"status":"success","country":"Финляндия","countryCode":"FI","city":"Хельсинки","isp":"X","query":"9.9.9.9"})";
  auto r = GeoWith(Context(), client, srv.url() + "/json/?lang=ru&fields=status,country,countryCode,city,isp,query");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->IP, "9.9.9.9");
  EXPECT_EQ(r->Text(), "Финляндия, Хельсинки");
  EXPECT_EQ(query, "status,country,countryCode,city,isp,query");

  // The status code does not count, the body does.
  status = 503;
  EXPECT_TRUE(GeoWith(Context(), client, srv.url() + "/json/").ok());
}

TEST_F(GeoServed, GeoWithCutsTheBodyAt4096Bytes) {
  std::string head = R"({"status":"success","query":"9.9.9.9","isp":")";
  std::string tail = "\"}";
  body = head + std::string(4096 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 4096u);
  EXPECT_TRUE(GeoWith(Context(), client, srv.url() + "/json/").ok());
  body = head + std::string(4097 - head.size() - tail.size(), 'x') + tail;
  auto r = GeoWith(Context(), client, srv.url() + "/json/");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("parse error"));
}

TEST_F(GeoServed, GeoWithNetworkFailure) {
  std::string url = srv.url() + "/json/";
  srv.stop();
  auto r = GeoWith(Context(), client, url);
  EXPECT_FALSE(r.ok());
}

TEST_F(GeoServed, GetTextFirstLine) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"203.0.113.7\nsecond line\n", "203.0.113.7\n"},
      {"203.0.113.7", "203.0.113.7"},
      {"", ""},
      {"\n", "\n"},
      {std::string(300, 'a'), std::string(256, 'a')},
      // The line feed must come within the first 256 bytes.
      {std::string(256, 'b') + "\n", std::string(256, 'b')},
      {std::string(255, 'c') + "\nmore", std::string(255, 'c') + "\n"},
  };
  for (const auto& c : cases) {
    body = c.body;
    auto r = getText(Context(), client, srv.url() + "/text");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want) << c.body.size();
  }
  status = 500;
  body = "still read\n";
  EXPECT_EQ(*getText(Context(), client, srv.url() + "/text"), "still read\n");
}

// Holds a stalled handler until the test ends (declared after the server, so it opens first).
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

// An echo that writes its line and then keeps the connection open: the line is the answer, the
// reader must not wait for more.
TEST(GetText, ReturnsAtTheLineFeedOfAnOpenAnswer) {
  struct Case {
    std::vector<std::string> pieces;  // written one by one before the server stalls
    std::string want;
  };
  const Case cases[] = {
      {{"203.0.113.7\n"}, "203.0.113.7\n"},
      {{"203.0.", "113.7\nrest"}, "203.0.113.7\n"},
      {{std::string(200, 'a'), std::string(56, 'a')}, std::string(256, 'a')},
  };
  for (const auto& c : cases) {
    net::testing::HttpServer srv;
    Gate gate;
    srv.server().Get("/text", [&](const httplib::Request&, httplib::Response& res) {
      // Not a text type: the test server would gzip text and hold it back until the end.
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        for (const auto& p : c.pieces) sink.write(p.data(), p.size());
        gate.wait();
        return false;
      });
    });
    srv.start();
    net::Client client;
    // The limit only ends a reader that waits for the body's end; it is never reached otherwise.
    auto r = getText(Context().WithTimeout(std::chrono::seconds(10)), client, srv.url() + "/text");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, c.want);
  }
}

}  // namespace
}  // namespace tervik::engine
