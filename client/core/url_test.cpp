/*
 * Checks link splitting and form-value query reading through tables of inputs with the parts or
 * error text expected. Accepted links and queries are read twice, once into a fresh object and
 * once into one kept across the rows, so text left over from an earlier row shows up as a
 * mismatch. Rejected links go through the fresh parse alone and are matched on the exact error
 * text. Row order matters for the kept objects, since what one row leaves behind is what the next
 * must clear.
 */
#include "client/core/url.h"

#include <gtest/gtest.h>

namespace tervik::core {
namespace {

// A field that a row leaves out is still compared, as empty or false, so a row also states which
// parts must be missing. Designated initializers must follow the declaration order here.
struct Want {
  std::string scheme{}, user{}, password{}, host{}, hostname{}, port{}, path{}, query{}, fragment{}, opaque{};
  bool hasUser = false, hasPassword = false;
};

TEST(URL, ParsesParts) {
  struct Case {
    const char* in;
    Want want;
  };
  const Case cases[] = {
      {"vless://id@host.example:443/p?type=tcp#Name",
       {.scheme = "vless",
        .user = "id",
        .host = "host.example:443",
        .hostname = "host.example",
        .port = "443",
        .path = "/p",
        .query = "type=tcp",
        .fragment = "Name",
        .hasUser = true}},
      // Scheme lowered, the rest keeps its case.
      {"VLESS://ID@Host:1",
       {.scheme = "vless", .user = "ID", .host = "Host:1", .hostname = "Host", .port = "1", .hasUser = true}},
      {"ss://aes-128-gcm:pa%40ss%2Fx@h:8388",
       {.scheme = "ss",
        .user = "aes-128-gcm",
        .password = "pa@ss/x",
        .host = "h:8388",
        .hostname = "h",
        .port = "8388",
        .hasUser = true,
        .hasPassword = true}},
      {"ss://m:@h:1",
       {.scheme = "ss",
        .user = "m",
        .host = "h:1",
        .hostname = "h",
        .port = "1",
        .hasUser = true,
        .hasPassword = true}},
      {"ss://@h:1", {.scheme = "ss", .host = "h:1", .hostname = "h", .port = "1", .hasUser = true}},
      {"ss://h:1", {.scheme = "ss", .host = "h:1", .hostname = "h", .port = "1"}},
      // The last "@" ends the user information.
      {"x://a@b@h:1", {.scheme = "x", .user = "a@b", .host = "h:1", .hostname = "h", .port = "1", .hasUser = true}},
      {"hy2://[2001:db8::1]:443",
       {.scheme = "hy2", .host = "[2001:db8::1]:443", .hostname = "2001:db8::1", .port = "443"}},
      {"hy2://[2001:db8::1]", {.scheme = "hy2", .host = "[2001:db8::1]", .hostname = "2001:db8::1"}},
      {"x://[fe80::1%25eth0]:80",
       {.scheme = "x", .host = "[fe80::1%eth0]:80", .hostname = "fe80::1%eth0", .port = "80"}},
      // A zone may escape a blank and the bytes a host holds as they are.
      {"x://[fe80::1%25en%200%21]:80",
       {.scheme = "x", .host = "[fe80::1%en 0!]:80", .hostname = "fe80::1%en 0!", .port = "80"}},
      {"x://h%C3%A9:1", {.scheme = "x", .host = "h\xC3\xA9:1", .hostname = "h\xC3\xA9", .port = "1"}},
      {"x://h", {.scheme = "x", .host = "h", .hostname = "h"}},
      {"x://h:", {.scheme = "x", .host = "h:", .hostname = "h"}},
      // Fragment: from the first "#", decoded; query: from the first "?", raw.
      {"x://h:1#%D0%93%20x#y", {.scheme = "x", .host = "h:1", .hostname = "h", .port = "1", .fragment = "Г x#y"}},
      {"x://h:1?a=1?b&c=%41#f",
       {.scheme = "x", .host = "h:1", .hostname = "h", .port = "1", .query = "a=1?b&c=%41", .fragment = "f"}},
      // Blanks are fine where the grammar allows them.
      {"x://h:1/a b?c d#e f",
       {.scheme = "x", .host = "h:1", .hostname = "h", .port = "1", .path = "/a b", .query = "c d", .fragment = "e f"}},
      {"x:opaque@h:1", {.scheme = "x", .opaque = "opaque@h:1"}},
      {"x:///p", {.scheme = "x", .path = "/p"}},
  };
  // One URL parsed into over and over reads each link as a fresh one does.
  URL reused;
  ASSERT_TRUE(ParseURLInto("x://u:p@h:1/p?q#f", reused).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseURL(c.in);
    // A fatal check, because *r is read below and holds a URL only on success.
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(ParseURLInto(c.in, reused).ok());
    // The braced list copies both results, so one set of checks serves the two ways of parsing.
    for (const URL& u : {*r, reused}) {
      const Want& w = c.want;
      EXPECT_EQ(u.scheme, w.scheme);
      EXPECT_EQ(u.hasUser, w.hasUser);
      EXPECT_EQ(u.user, w.user);
      EXPECT_EQ(u.hasPassword, w.hasPassword);
      EXPECT_EQ(u.password, w.password);
      EXPECT_EQ(u.host, w.host);
      EXPECT_EQ(u.hostname(), w.hostname);
      // hostname() and port() are worked out from host on each call: "h:" gives "h" and "", while
      // host itself keeps the colon.
      EXPECT_EQ(u.port(), w.port);
      EXPECT_EQ(u.path, w.path);
      EXPECT_EQ(u.rawQuery, w.query);
      EXPECT_EQ(u.fragment, w.fragment);
      EXPECT_EQ(u.opaque, w.opaque);
    }
  }
}

TEST(URL, RejectsWithShortErrorsThatDoNotRepeatTheLink) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The host is parsed before the user information, so the bad-user rows need a valid "h:1" to
  // reach their own error. In "u%4" the escape has one digit left before the "@", hence the escape
  // error. "%2e" is a well-formed escape but decodes to an ASCII dot, which a host may not escape.
  const Case cases[] = {
      {"x://secret@h:1\x01", "invalid control character in URL"},
      {"x://secret@h:1#a\x7f", "invalid control character in URL"},
      {"x://secret@h:1\n", "invalid control character in URL"},
      {"://h:1", "missing protocol scheme"},
      {"1x://h:1", "first path segment in URL cannot contain colon"},
      {"vl ess://h:1", "first path segment in URL cannot contain colon"},
      {"x://[::1:443", "missing ']' in host"},
      {"x://h:44a", "invalid port after host"},
      {"x://[::1]x", "invalid port after host"},
      {"x://us er@h:1", "invalid userinfo"},
      {"x://\xD0\xB8\xD0\xB4@h:1", "invalid userinfo"},
      {"x://u%zz@h:1", "invalid URL escape"},
      {"x://u%4@h:1", "invalid URL escape"},
      {"x://h%2e:1", "invalid URL escape"},
      {"x://ho st:1", "invalid character in host name"},
      // Inside a zone neither non-ASCII bytes nor a slash may be escaped.
      {"x://[fe80::1%25eth%C3%A9]:80", "invalid URL escape"},
      {"x://[fe80::1%25e%2Fx]:80", "invalid URL escape"},
      {"x://h{}:1", "invalid character in host name"},
      {"x://h:1/%zz", "invalid URL escape"},
      {"x://h:1#%", "invalid URL escape"},
      {"x://h:1#name%G1", "invalid URL escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseURL(c.in);
    ASSERT_FALSE(r.ok());
    // Comparing the whole text also proves that "secret" from the link is not in it.
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(Query, FormValues) {
  struct Case {
    const char* raw;
    // Lists a repeated key once, because the row's length is compared with size(), which counts
    // distinct keys.
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<std::string> absent;
  };
  // Pairs are split before decoding: "a%3Db=c=d" is cut at its first literal "=", giving the key
  // "a=b" and the value "c=d". In "a=%zz&a=ok" the failed pair is not counted, so the next one
  // takes over its slot.
  const Case cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, {}},
      {"a=1&a=2", {{"a", "1"}}, {}},
      {"a=x+y%20z%2B", {{"a", "x y z+"}}, {}},
      // Malformed pairs are skipped; a later good pair of the same key counts.
      {"a;b=1&c=2", {{"c", "2"}}, {"a;b", "a"}},
      {"a=%zz&a=ok", {{"a", "ok"}}, {}},
      {"a%zz=1&b=2", {{"b", "2"}}, {"a%zz"}},
      {"k", {{"k", ""}}, {}},
      {"=v&&x=", {{"", "v"}, {"x", ""}}, {}},
      {"a%3Db=c=d", {{"a=b", "c=d"}}, {}},
      {"", {}, {"a"}},
  };
  // One query read over and over keeps nothing of the one before.
  Query reused("a=old&b=old&c=old&k=old&x=old&=old&a=b=old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    reused.Assign(c.raw);
    for (const Query& q : {Query(c.raw), reused}) {
      EXPECT_EQ(q.size(), c.want.size());
      for (const auto& [k, v] : c.want) {
        // Needed beside get(), which returns "" for a missing key too and would pass the "k" row
        // by itself.
        EXPECT_TRUE(q.has(k)) << k;
        EXPECT_EQ(q.get(k), v) << k;
      }
      for (const auto& k : c.absent) EXPECT_FALSE(q.has(k)) << k;
    }
  }
}

TEST(Query, DefaultOnlyWhenAbsentOrEmpty) {
  // "sni=" is present but empty, and getOr() treats that like an absent key; has() is what tells
  // them apart.
  Query q("sni=&fp=firefox");
  EXPECT_EQ(q.getOr("sni", "host"), "host");
  EXPECT_EQ(q.getOr("fp", "chrome"), "firefox");
  EXPECT_EQ(q.getOr("type", "tcp"), "tcp");
  EXPECT_EQ(q.get("type"), "");
}

}  // namespace
}  // namespace tervik::core
