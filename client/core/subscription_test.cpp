#include "client/core/subscription.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "client/core/base64.h"
#include "client/net/testing/servers.h"
#include "client/net/text.h"

namespace tervik::core {
namespace {

using net::testing::HttpsServer;
using net::testing::TestCA;

// Blanks in the names are written as %20 because Decode cuts at raw white space, and a link with a
// bare blank would lose the rest of its name.
const std::vector<std::string> kLinks = {
    "vless://5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b@203.0.113.5:443?security=reality&pbk=K#Германия%20·%20VLESS",
    "ss://YWVzLTEyOC1nY206cD4-PnE@203.0.113.6:8388#Польша%20%C2%B7%20Shadowsocks",
    "hy2://auth@203.0.113.7:443?sni=h.example#Финляндия%20·%20Hysteria",
};

// The separator goes only between items, so the result has no trailing line break and an empty
// list gives an empty string.
std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// The last, possibly shorter, line gets its CRLF too. The width must not be 0, or the loop would
// never advance.
std::string wrap(const std::string& s, size_t width) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + "\r\n";
  return out;
}

std::vector<std::string> ids(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}

TEST(Decode, PlainAndBase64Bodies) {
  const std::string plain = join(kLinks, "\n");
  // The encoded list must use the characters where the alphabets differ, or the URL-safe rows
  // would prove nothing.
  std::string listWithMarks = plain + "\n# ~~~>>>???\n";
  std::string stdB64 = Base64Encode(listWithMarks, Base64Alphabet::Standard, true);
  std::string urlB64 = Base64Encode(listWithMarks, Base64Alphabet::URLSafe, true);
  ASSERT_NE(stdB64.find_first_of("+/"), std::string::npos);
  ASSERT_NE(stdB64.find('='), std::string::npos);
  auto unpad = [](std::string s) { return s.substr(0, s.find('=')); };

  struct Case {
    std::string name, body;
  };
  const Case cases[] = {
      {"plain with comments",
       "# Провайдер\n\n" + kLinks[0] + "\r\n  \n// comment\n" + kLinks[1] + "\n\t" + kLinks[2] + "\nstray words\n"},
      {"plain, unicode white space", kLinks[0] + "\xC2\xA0" + kLinks[1] + "\xE2\x80\x83" + kLinks[2]},
      {"standard padded", stdB64},
      {"standard padded, wrapped", wrap(stdB64, 76)},
      {"standard unpadded, wrapped", wrap(unpad(stdB64), 76)},
      {"url-safe padded", "\n  " + urlB64 + "  \n"},
      // Other white space inside the block is removed before decoding, Unicode included.
      {"standard, broken by blanks", stdB64.substr(0, 10) + " \t " + stdB64.substr(10, 30) + "\xC2\xA0" +
                                         stdB64.substr(40, 2) + "\n \xE2\x80\x83" + stdB64.substr(42)},
      {"url-safe unpadded, wrapped", wrap(unpad(urlB64), 64)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.body), kLinks) << c.name;
  }
}

TEST(Decode, CutsWhereTheSharedFieldsDoes) {
  // Pieces and separators, among them every kind of Unicode white space, look-alikes that are not
  // white space (zero-width space, word joiner), Cyrillic and broken UTF-8.
  const std::vector<std::string> parts = {"a://1",
                                          "ss://x#\xD0\x98\xD0\xBC\xD1\x8F",
                                          "b://\xFF",
                                          "c://\xE2\x80",
                                          "\xC2",
                                          "://",
                                          " ",
                                          "\t",
                                          "\n",
                                          "\r\n",
                                          "\v",
                                          "\f",
                                          "\xC2\x85",
                                          "\xC2\xA0",
                                          "\xE1\x9A\x80",
                                          "\xE2\x80\x80",
                                          "\xE2\x80\x8A",
                                          "\xE2\x80\xA8",
                                          "\xE2\x80\xA9",
                                          "\xE2\x80\xAF",
                                          "\xE2\x81\x9F",
                                          "\xE3\x80\x80",
                                          "\xE2\x80\x8B",
                                          "\xE2\x81\xA0",
                                          "\xEF\xBB\xBF",
                                          "\xE3\x80"};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 2000; ++round) {
    std::string text = "z://start";
    for (int n = next() % 12; n >= 0; --n) text += parts[next() % parts.size()];
    std::vector<std::string> want;
    for (std::string_view f : net::Fields(text)) {
      if (f.find("://") != std::string_view::npos) want.emplace_back(f);
    }
    ASSERT_EQ(Decode(text), want) << testing::PrintToString(text);
  }
}

// A single "://" makes the whole body plain text. The wrapped base64 lines are then ordinary
// pieces without a scheme mark and vanish, while the help address stays: Decode looks only for
// "://" and leaves judging the scheme to Parse.
TEST(Decode, TextWithSchemeMarkIsNeverDecoded) {
  std::string encoded = Base64Encode(join(kLinks, "\n"), Base64Alphabet::Standard, true);
  std::string body = "# see https://provider.example/help\n" + wrap(encoded, 76) + kLinks[2] + "\n";
  EXPECT_EQ(Decode(body), (std::vector<std::string>{"https://provider.example/help", kLinks[2]}));
}

// "QUJD" is valid base64 for "ABC", so it shows that a successful decoding without links also ends
// in an empty list.
TEST(Decode, NothingUsable) {
  for (const std::string body : {"", "   \n\t", "not base64 at all!", "QUJD", "%%%%"}) {
    EXPECT_TRUE(Decode(body).empty()) << body;
  }
}

// The piece "words" has no "://" and is dropped, so Parse sees a link whose name is just "Two".
TEST(Decode, BlankInFragmentEndsTheLink) {
  auto links = Decode("vless://id@203.0.113.5:443#Two words\n");
  ASSERT_EQ(links.size(), 1u);
  auto [profiles, errors] = Parse(links);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].Name, "Two");
}

// One parser runs over the whole list and keeps its buffers between links: nothing of a link may
// reach the next, whatever the earlier one held or where it failed.
TEST(Parse, EveryLinkReadsAsItWouldAlone) {
  const std::vector<std::string> links = {
      "vless://id-1@[2001:db8::1%25eth0]:443?type=ws&path=%2Fa%2Bb&host=h.example&sni=s&a=1&a=2#N%201",
      "ss://aes-128-gcm:p%40ss@203.0.113.6:8388#Ss%20pw",
      "hy2://user:pass@203.0.113.7:443,20000-30000/?sni=h.example&mportHopInt=30&obfs=salamander"
      "&obfs-password=o#H",
      "vless://id-2@203.0.113.9:443#bad%zzname",
      "vless://id-3@203.0.113.9:443?security=tls&fp=&alpn=h2,http/1.1&x=%zz#Second",
      "vless://id-4@h.example:9443",
      "ss://YWVzLTEyOC1nY206cD4-PnE@203.0.113.6:8388?plugin=a+b#",
      "vless://@203.0.113.10:443#NoID",
      "vless://id-5@203.0.113.11:443?type=xhttp&extra=%7B%22a%22%3A1e3%7D#X",
      "vless://id-5@203.0.113.11:443?type=xhttp&extra=%7B#X%20bad",
      "hysteria2://a@203.0.113.12:8443#Short",
      kLinks[0],
      kLinks[0],
  };
  std::vector<Profile> want;
  std::vector<std::string> wantErrors;
  std::set<std::string> seen;
  for (const auto& link : links) {
    auto p = ParseLink(link);
    if (!p) {
      wantErrors.push_back(link.substr(0, link.find("://")) + ": " + p.error().text());
    } else if (seen.insert(p->ID).second) {
      want.push_back(std::move(*p));
    }
  }
  ASSERT_GE(want.size(), 8u);
  ASSERT_GE(wantErrors.size(), 3u);
  auto [profiles, errors] = Parse(links);
  EXPECT_EQ(profiles, want);
  EXPECT_EQ(errors, wantErrors);

  // The document path gives the same, plain or in base64.
  const std::string plain = join(links, "\n");
  for (const std::string& body : {plain, Base64Encode(plain, Base64Alphabet::Standard, true)}) {
    auto [fromBody, bodyErrors] = ParseBody(body);
    auto [fromLinks, linkErrors] = Parse(Decode(body));
    EXPECT_EQ(fromBody, fromLinks);
    EXPECT_EQ(bodyErrors, linkErrors);
    EXPECT_EQ(fromBody, want);
  }
}

// Documents larger than the decoder's window, cut every way a window edge could matter: each reads
// as its links read alone.
TEST(Parse, LargeDocumentsReadAsTheirLinks) {
  auto links = [](const std::string& sep) {
    std::string out;
    for (int i = 0; out.size() < 600 * 1024; ++i) {
      // Every fifth link repeats an earlier one, far enough back to lie in another window.
      const int n = i % 5 == 4 ? i / 2 : i;
      out += kLinks[n % 3];
      out.replace(out.find("203.0.113.", out.size() - kLinks[n % 3].size()), 11,
                  "198.51." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250));
      out += i % 7 == 3 ? "|" : sep;  // some links run into the next one
    }
    return out;
  };
  const std::string lines = links("\n");
  const std::string standard = Base64Encode(lines, Base64Alphabet::Standard, true);
  std::string midPad = standard;
  midPad.insert(200 * 1024, "==");
  std::string badTail = standard;
  badTail[badTail.size() - 10] = '*';
  std::string unpadded = Base64Encode(lines + "x", Base64Alphabet::Standard, false);
  ASSERT_NE(unpadded.size() % 4, 0u);
  const std::string cases[] = {
      standard,
      wrap(standard, 76),
      wrap(standard, 64 * 1024),
      wrap(standard, 64 * 1024 - 3),
      std::string(64 * 1024, 'A') + "\n" + standard,
      Base64Encode(links(" "), Base64Alphabet::Standard, true),
      Base64Encode(links("\xE3\x80\x80"), Base64Alphabet::Standard, true),  // an ideographic space
      Base64Encode(links("\r\n"), Base64Alphabet::Standard, true),
      Base64Encode(lines, Base64Alphabet::URLSafe, true),
      unpadded,
      midPad,
      standard.substr(0, 64 * 1024 - 4) + "AA==" + standard.substr(64 * 1024 - 4),  // padding ends a window
      badTail,
      " \t" + standard + "\n ",
      standard.substr(0, 100 * 1024) + " " + standard.substr(100 * 1024),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto [fromBody, bodyErrors] = ParseBody(cases[i]);
    auto [fromLinks, linkErrors] = Parse(Decode(cases[i]));
    EXPECT_EQ(fromBody.size(), fromLinks.size());
    EXPECT_TRUE(fromBody == fromLinks);
    EXPECT_EQ(bodyErrors, linkErrors);
  }
  // Most decode to thousands of profiles, duplicates dropped.
  auto [profiles, errors] = ParseBody(standard);
  EXPECT_GT(profiles.size(), 2000u);
  EXPECT_LT(profiles.size(), Decode(standard).size());
  EXPECT_TRUE(errors.empty());
}

TEST(Parse, KeepsOrderDropsDuplicatesAndReportsFailures) {
  const std::vector<std::string> links = {
      kLinks[0],
      "vmess://eyJ2IjoyfQ==",
      kLinks[1],
      // Same scheme, host, port and name as the first: dropped without an error.
      "vless://00000000-0000-0000-0000-000000000000@203.0.113.5:443?security=tls#Германия%20·%20VLESS",
      "trojan://pw@203.0.113.8:443#T",
      "ss://h.example:8388",
      kLinks[2],
      "no-scheme-here",
  };
  auto [profiles, errors] = Parse(links);
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].Name, "Германия · VLESS");
  EXPECT_EQ(profiles[0].ID, "1b5b81ed5f");
  EXPECT_EQ(profiles[0].Outbound["settings"]["vnext"][0]["users"][0]["id"], "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b");
  EXPECT_EQ(profiles[1].Scheme, "ss");
  EXPECT_EQ(profiles[2].Scheme, "hy2");
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "vmess: vmess link without host or port",
                        "trojan: unsupported scheme",
                        "ss: ss link without credentials",
                        "no-scheme-here: link without host or port",
                    }));
}

// One exit profile marks its whole group, whatever the order. "A" is seen first as exit and later
// as non-exit, yet stays an exit group, so "B" moves ahead of it and "C" follows.
TEST(Groups, NonExitGroupsFirstInFirstSeenOrder) {
  auto prof = [](std::string title, bool exit) {
    Profile p;
    p.Title = std::move(title);
    p.Exit = exit;
    return p;
  };
  EXPECT_EQ(Groups({prof("A", true), prof("B", false), prof("A", false), prof("C", true)}),
            (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(Groups({prof("X", true), prof("Y", false), prof("Z", false), prof("Y", false), prof("W", true)}),
            (std::vector<std::string>{"Y", "Z", "X", "W"}));
  EXPECT_TRUE(Groups({}).empty());
}

TEST(Redact, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"ошибка vless://5f3c@h.example:443?pbk=K#Имя дальше", "ошибка [скрыто] дальше"},
      {"VLESS://x@h:1 Ss://y HY2://z Hysteria://a hysteria2://b vmess://c trojan://d",
       "[скрыто] [скрыто] [скрыто] [скрыто] [скрыто] [скрыто] [скрыто]"},
      // A scheme glued to a word is not a share link.
      {"class://x", "class://x"},
      {"(ss://secret)", "([скрыто]"},
      {"get https://sub.example/t/abc?x=1 failed", "get [скрыто] failed"},
      {"url \"http://a.example/p\" and 'https://b.example'", "url \"[скрыто]\" and '[скрыто]'"},
      {"id 5F3C1A2B-8D4E-4F60-9A7B-0C1D2E3F4A5B!", "id [скрыто]!"},
      {"key abcdefghijklmnopqrstuvwx end", "key [скрыто] end"},
      {"key abcdefghijklmnopqrstuvw end", "key abcdefghijklmnopqrstuvw end"},
      {"pw=a+b/c_d-e==AAAAAAAAAAAA", "[скрыто]"},
      {"ядро не запустилось: exit status 23", "ядро не запустилось: exit status 23"},
      // Only ASCII white space ends a link or an address; a no-break space does not.
      {"vless://x\xC2\xA0y z", "[скрыто] z"},
      {"https://a.example/\xC2\xA0"
       "b c",
       "[скрыто] c"},
      // A broken UTF-8 byte does not end an address early.
      {"https://h.example/\xFF/token rest", "[скрыто] rest"},
      // Case-blind matching takes the long s for an "s" (the boundary needs a word character
      // before it, as the long s itself is not one).
      {"a\xC5\xBFs://secret x", "a[скрыто] x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redact(in), want) << in;
}

TEST(UserAgent, DefaultAndSet) {
  EXPECT_EQ(UserAgent(), "tervik-windows/dev");
  SetUserAgent("tervik-windows/1.2.3");
  EXPECT_EQ(UserAgent(), "tervik-windows/1.2.3");
  // The first check above relies on the default, so it is restored for repeated runs and later
  // tests.
  SetUserAgent("tervik-windows/dev");
}

// A loopback HTTPS subscription server that records what it saw.
class FetchTest : public ::testing::Test {
 protected:
  static net::ClientOptions options() {
    net::ClientOptions o;
    o.extraCAFile = TestCA::Shared().caFile();
    return o;
  }
  // Routes are registered before the server starts. The /sub handler reads body_ without the lock,
  // so a test must set it before sending its request.
  FetchTest() : client_(options()) {
    srv_.server().Get("/sub", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(body_, "text/plain");
    });
    srv_.server().Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content("not found", "text/plain");
    });
    srv_.server().Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      // record() takes mu_ itself and must finish before the lock below, since the mutex is not
      // recursive.
      record(req);
      std::unique_lock lock(mu_);
      // Held until the test lets go, bounded so a broken test cannot hang the server's join.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
      res.set_content(body_, "text/plain");
    });
    srv_.start();
  }
  // Runs before any member is destroyed, so a handler still held in /stall can return and the
  // server's join does not wait out the 30 s.
  ~FetchTest() override { release(); }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    ++requests_;
    userAgents_.push_back(req.get_header_value("User-Agent"));
  }
  // The flag is set under the mutex so that a waiter cannot miss it between its check and its
  // sleep. It is never cleared, so later /stall requests in the same test answer at once.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> userAgents() {
    std::lock_guard lock(mu_);
    return userAgents_;
  }

  // The default limit is shorter than the 25 s Fetch sets itself, so the caller's deadline is the
  // one that counts. The temporary context lives until the full expression ends, which covers the
  // call.
  Result<std::vector<Profile>> fetch(const std::string& path, net::Duration limit = std::chrono::seconds(20)) {
    return Fetch(net::Context::Background().WithTimeout(limit), client_, srv_.url() + path);
  }

  std::string body_;
  // Guards released_, requests_ and userAgents_, which server threads and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
  std::vector<std::string> userAgents_;
  // Gone in reverse order: the client first (its kept-alive connections would hold the server's
  // stop for seconds), then the server, which joins its handlers before the state they use goes.
  HttpsServer srv_;
  net::Client client_;
};

TEST_F(FetchTest, PlainAndBase64Bodies) {
  for (const std::string& body :
       {join(kLinks, "\n"), wrap(Base64Encode(join(kLinks, "\n"), Base64Alphabet::Standard, false), 76)}) {
    body_ = body;
    auto r = fetch("/sub");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(ids(*r), ids(Parse(kLinks).first));
  }
}

TEST_F(FetchTest, SendsTheUserAgentOnly) {
  SetUserAgent("tervik-windows/9.8.7");
  body_ = kLinks[0];
  auto r = fetch("/sub");
  // Restored before the assertion, because a failing ASSERT leaves the test at once.
  SetUserAgent("tervik-windows/dev");
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Comparing the whole list also proves that exactly one request was made.
  EXPECT_EQ(userAgents(), std::vector<std::string>{"tervik-windows/9.8.7"});
}

TEST_F(FetchTest, StatusAndEmptyDocuments) {
  auto missing = fetch("/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "подписка ответила 404");

  for (const std::string& body :
       {std::string(), std::string("vmess://abc\ntrojan://pw@h:443#T\n"), std::string("<html>maintenance</html>")}) {
    body_ = body;
    auto r = fetch("/sub");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().text(), "в подписке нет профилей");
  }
}

TEST_F(FetchTest, OnlyTheFirstFourMebibytesCount) {
  const std::string before = "ss://bTpw@203.0.113.10:8388#Before";
  const std::string across = "ss://bTpw@203.0.113.11:8388#AcrossTheLine";
  const std::string after = "ss://bTpw@203.0.113.12:8388#After";
  std::string body = before + "\n";
  // Filler lines without a scheme mark, then the link that the cap cuts after "Across".
  const std::string filler(1023, 'x');
  const size_t cutAt = across.find("TheLine");
  while (body.size() + filler.size() + 1 + cutAt < kMaxSubscriptionBody) body += filler + "\n";
  // Pads so that the cap falls right after "Across": the body ends up 34 bytes (cutAt) short of
  // 4194304. The strict "<" in the loop leaves room for at least the line break, so the unsigned
  // subtraction cannot wrap.
  body += std::string(kMaxSubscriptionBody - body.size() - cutAt - 1, 'y') + "\n";
  ASSERT_EQ(body.size() + cutAt, kMaxSubscriptionBody);
  body += across + "\n" + after + "\n";
  body_ = body;

  // The cut is no error: the shortened link still parses under the name "Across", and the link
  // after it is lost.
  auto r = fetch("/sub");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "Before");
  EXPECT_EQ((*r)[1].Name, "Across");
}

TEST_F(FetchTest, StallEndsWithTheContext) {
  body_ = kLinks[0];
  auto r = fetch("/stall", std::chrono::milliseconds(500));
  release();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(net::ErrDeadline())) << r.error().text();
  // A count of one shows that the request reached the handler and was not repeated after the
  // deadline.
  EXPECT_EQ(requests(), 1);
}

TEST_F(FetchTest, OnlyLowerCaseHttpsIsAsked) {
  body_ = kLinks[0];
  // Keeps "://", host and port, so the "http" and mixed-case addresses point at the running server
  // and a zero count shows they were refused before any request.
  std::string rest = srv_.url().substr(std::string("https").size()) + "/sub";
  for (const std::string& url : {"http" + rest, "HTTPS" + rest, "Https" + rest, "ftp" + rest, std::string()}) {
    auto r = Fetch(net::Context::Background(), client_, url);
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().text(), "ссылка подписки должна начинаться с https://") << url;
  }
  EXPECT_EQ(requests(), 0);
}

TEST_F(FetchTest, ControlCharactersAreRefusedBeforeAsking) {
  body_ = kLinks[0];
  const std::string base = srv_.url() + "/sub";
  for (const std::string& tail : {std::string("\0.evil", 6), std::string("\n"), std::string("\t"), std::string("\x7f"),
                                  std::string("\xc2\x9b"), std::string("\xc2\x85")}) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    auto r = Fetch(net::Context::Background(), client_, base + tail);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), kSubControlText);
  }
  EXPECT_EQ(requests(), 0);
  // Cyrillic in a path is no control character.
  EXPECT_FALSE(HasControl("https://пример.рф/подписка"));
}

TEST_F(FetchTest, PeerCheckRefusalEndsTheFetch) {
  body_ = kLinks[0];
  std::vector<std::string> asked;
  auto refuse = [&](const std::string& ip) {
    asked.push_back(ip);
    return net::Error::New("не туда");
  };
  auto r =
      Fetch(net::Context::Background().WithTimeout(std::chrono::seconds(20)), client_, srv_.url() + "/sub", refuse);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "не туда");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(requests(), 0);
}

TEST_F(FetchTest, TransportErrorComesBackUnchanged) {
  std::string url = srv_.url() + "/sub";
  release();
  srv_.stop();
  auto r = Fetch(net::Context::Background().WithTimeout(std::chrono::seconds(20)), client_, url);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().text().empty());
  // This stem occurs in all three of Fetch's own messages, so its absence shows that the text came
  // from the HTTP layer.
  EXPECT_EQ(r.error().text().find("подписк"), std::string::npos) << r.error().text();
}

TEST_F(FetchTest, CancelledCallerContext) {
  body_ = kLinks[0];
  net::CancelContext ctx = net::Context::Background().WithCancel();
  // Cancelled before the call, so the error must be the cancellation and not a deadline, even
  // though Fetch adds its own timeout beneath this context.
  ctx.cancel();
  auto r = Fetch(ctx, client_, srv_.url() + "/sub");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(net::ErrCanceled())) << r.error().text();
}

}  // namespace
}  // namespace tervik::core
