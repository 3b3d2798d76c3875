#include "client/core/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/base64.h"
#include "client/core/outbound_check.h"
#include "client/net/text.h"

namespace tervik::core {
namespace {

constexpr const char* kUUID = "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b";

Profile mustParse(const std::string& link) {
  auto r = ParseLink(link);
  EXPECT_TRUE(r.ok()) << link << ": " << r.error().text();
  return r.ok() ? *r : Profile{};
}

std::string vlessLink(int port, const std::string& query, const std::string& fragment) {
  return std::string("vless://") + kUUID + "@203.0.113.5:" + std::to_string(port) + "?" + query + "#" + fragment;
}

TEST(ParseLink, VlessRealityProfile) {
  Profile p = mustParse(vlessLink(443, "security=reality&pbk=PUBKEY&sid=ab12", "Германия · VLESS"));
  EXPECT_EQ(p.ID, "1b5b81ed5f");
  EXPECT_EQ(p.Name, "Германия · VLESS");
  EXPECT_EQ(p.Title, "Германия");
  EXPECT_EQ(p.Proto, "VLESS");
  EXPECT_EQ(p.Scheme, "vless");
  EXPECT_EQ(p.Host, "203.0.113.5");
  EXPECT_EQ(p.Port, 443);
  EXPECT_FALSE(p.Exit);
  Json want = Json::parse(R"({
    "protocol": "vless",
    "settings": {"vnext": [{"address": "203.0.113.5", "port": 443,
                            "users": [{"id": "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b", "encryption": "none"}]}]},
    "streamSettings": {"network": "tcp", "security": "reality",
      "realitySettings": {"serverName": "", "publicKey": "PUBKEY", "shortId": "ab12",
                          "fingerprint": "chrome", "spiderX": ""}}})");
  EXPECT_EQ(p.Outbound, want) << Dump(p.Outbound);
  // The engine would refuse the key, so the profile is kept but marked.
  EXPECT_EQ(p.Unusable, "открытый ключ REALITY неверен");
}

TEST(ParseLink, ShadowsocksProfileWithDefaultName) {
  std::string info = Base64Encode("chacha20-ietf-poly1305:secret", Base64Alphabet::Standard, true);
  Profile p = mustParse("ss://" + info + "@203.0.113.5:8388");
  EXPECT_EQ(p.Name, "ss 203.0.113.5:8388");
  EXPECT_EQ(p.Title, "ss 203.0.113.5:8388");
  EXPECT_EQ(p.Proto, "Shadowsocks");
  EXPECT_EQ(p.ID, "f38b30df61");
  Json want = Json::parse(R"({"protocol": "shadowsocks", "settings": {"servers": [
      {"address": "203.0.113.5", "port": 8388, "method": "chacha20-ietf-poly1305", "password": "secret"}]}})");
  EXPECT_EQ(p.Outbound, want) << Dump(p.Outbound);
}

TEST(ParseLink, ExitOnlyForVlessOnExitPorts) {
  std::string ss = "ss://aes-128-gcm:pw@203.0.113.5:";
  const std::pair<std::string, bool> cases[] = {
      {vlessLink(9443, "", "X"), true},
      {vlessLink(9543, "", "X"), true},
      {vlessLink(443, "", "X"), false},
      {vlessLink(9444, "", "X"), false},
      {ss + "9443", false},
      {"hy2://auth@203.0.113.5:9543", false},
      {"hysteria2://auth@203.0.113.5:9443", false},
  };
  for (const auto& [link, exit] : cases) EXPECT_EQ(mustParse(link).Exit, exit) << link;
}

TEST(ParseLink, NamesFromFragment) {
  struct Case {
    std::string fragment, name, title, proto;
  };
  const Case cases[] = {
      {"A · B · C", "A · B · C", "A · B", "C"},
      {"Name|comment|more", "Name", "Name", "VLESS"},
      {"  Padded  |x", "Padded", "Padded", "VLESS"},
      {"%D0%A4%D0%B8%D0%BD%D0%BB%D1%8F%D0%BD%D0%B4%D0%B8%D1%8F%20%C2%B7%20Reality", "Финляндия · Reality", "Финляндия",
       "Reality"},
      // Trimming the name first takes away the trailing blank of the separator.
      {"Германия · ", "Германия ·", "Германия ·", "VLESS"},
      {"|only comment", "vless 203.0.113.5:443", "vless 203.0.113.5:443", "VLESS"},
      {"", "vless 203.0.113.5:443", "vless 203.0.113.5:443", "VLESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    Profile p = mustParse(vlessLink(443, "", c.fragment));
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.Title, c.title);
    EXPECT_EQ(p.Proto, c.proto);
  }
}

TEST(SplitName, Table) {
  struct Case {
    std::string name, scheme, title, proto;
  };
  const Case cases[] = {
      {"A · B", "ss", "A", "B"},
      {"A  ·  B", "vless", "A", "B"},
      {"A · ", "vless", "A", ""},
      {" · B", "vless", " · B", "VLESS"},  // separator at position 0 does not split
      {"A ·B", "ss", "A ·B", "Shadowsocks"},
      {"A", "hy2", "A", "Hysteria"},
      {"A", "hysteria2", "A", "Hysteria"},
      {"A", "vless", "A", "VLESS"},
      {"A", "other", "A", "VLESS"},
  };
  for (const auto& c : cases) {
    auto [title, proto] = splitName(c.name, c.scheme);
    EXPECT_EQ(title, c.title) << c.name;
    EXPECT_EQ(proto, c.proto) << c.name;
  }
}

TEST(ParseLink, IDFollowsNameAndAddressNotCredentials) {
  Profile a = mustParse("vless://one@h.example:443?security=tls#Srv");
  Profile b = mustParse("vless://two@h.example:443?security=reality&pbk=k#Srv");
  Profile renamed = mustParse("vless://one@h.example:443?security=tls#Srv2");
  Profile moved = mustParse("vless://one@h.example:8443?security=tls#Srv");
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_NE(a.ID, renamed.ID);
  EXPECT_NE(a.ID, moved.ID);
  EXPECT_EQ(a.ID.size(), 10u);
  EXPECT_EQ(a.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ParseLink, SchemesAndTrimming) {
  Profile upper = mustParse(std::string("VLESS://") + kUUID + "@h.example:443#X");
  EXPECT_EQ(upper.Scheme, "vless");
  EXPECT_EQ(upper.ID, mustParse(std::string("vless://") + kUUID + "@h.example:443#X").ID);
  // Unicode white space around the link (no-break space, ideographic space) is trimmed.
  Profile spaced = mustParse("\xC2\xA0\t hy2://pw@h.example:443#Y \n\xE3\x80\x80");
  EXPECT_EQ(spaced.Name, "Y");
  EXPECT_EQ(spaced.Scheme, "hy2");
  Profile v6 = mustParse(std::string("vless://") + kUUID + "@[2001:db8::7]:443");
  EXPECT_EQ(v6.Host, "2001:db8::7");
  EXPECT_EQ(v6.Name, "vless 2001:db8::7:443");
  EXPECT_EQ(v6.Outbound["settings"]["vnext"][0]["address"], "2001:db8::7");
}

TEST(ParseLink, Errors) {
  std::string noColon = Base64Encode("aes-128-gcm", Base64Alphabet::Standard, true);
  const std::pair<std::string, std::string> cases[] = {
      {"hysteria://a@h:443", "unsupported scheme"},
      {"vmess://a@h:443", "unsupported scheme"},
      {"trojan://a@h:443", "unsupported scheme"},
      // The address test comes before the scheme test.
      {"vmess://eyJhZGQiOiJ4In0=", "vmess link without host or port"},
      {"vless://id@:443", "vless link without host or port"},
      {"vless://id@h", "vless link without host or port"},
      {"vless://id@h:", "vless link without host or port"},
      {"vless://id@h:0", "vless link without host or port"},
      {"vless://id@h:000", "vless link without host or port"},
      {"ss://m:p@h:65536", "ss link without host or port"},
      {"ss://m:p@h:99999999999999999999999", "ss link without host or port"},
      {"vless://@h:443", "vless link without id"},
      {"vless://h:443", "vless link without id"},
      {"ss://h:8388", "ss link without credentials"},
      {"ss://!!!@h:8388", "ss userinfo: not base64"},
      {"ss://" + noColon + "@h:8388", "ss userinfo without password"},
      {"ss://@h:8388", "ss userinfo without password"},
      {"vless://id@ho st:443", "invalid character in host name"},
      {"vless://id@h:443#%zz", "invalid URL escape"},
  };
  for (const auto& [link, err] : cases) {
    auto r = ParseLink(link);
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_EQ(r.error().text(), err) << link;
  }
  auto wrapped = ParseLink("ss://!!!@h:8388");
  EXPECT_EQ(wrapped.error().cause().text(), "not base64");
}

// True when `err` holds any three bytes in a row of `secret`, letter case aside.
bool Leaks(const std::string& err, const std::string& secret) {
  std::string e = net::ToLower(err), s = net::ToLower(secret);
  for (size_t i = 0; i + 3 <= s.size(); ++i)
    if (e.find(s.substr(i, 3)) != std::string::npos) return true;
  return false;
}

// Links broken where their secrets are: an unescaped "?", "#" or "/" in a password cuts the link so
// that the password stands where the host and port are read, and a link without "://" makes its
// user id the scheme. No error may carry any piece of the id, the password or the extra value.
TEST(ParseLink, ErrorsCarryNoPieceOfTheSecrets) {
  const std::string uuid = kUUID;
  struct Case {
    std::string link;
    std::vector<std::string> secrets;
    std::string err;  // the whole text; empty: only its start in `prefix`
    std::string prefix = "";
  };
  const Case cases[] = {
      {"vless://" + uuid + ":Qx7?K9w@h.example:443", {uuid, "Qx7?K9w"}, "invalid port after host"},
      {"ss://aes-128-gcm:Pw4k#Zr8vT@h.example:8388", {"Pw4k#Zr8vT"}, "invalid port after host"},
      {"ss://aes-128-gcm:Pw4k/Zr8vT@h.example:8388", {"Pw4k/Zr8vT"}, "invalid port after host"},
      {"ss://aes-128-gcm:Pw4%zzZr8@h.example:8388", {"Pw4%zzZr8"}, "invalid URL escape"},
      {"hy2://Zr8%2e9vT?x@h.example:443", {"Zr8%2e9vT"}, "invalid URL escape"},
      {"hy2://Zr8{9vT?x@h.example:443", {"Zr8{9vT", "{"}, "invalid character in host name"},
      {"hy2://[::1]Zr8vT?x@h.example:443", {"Zr8vT"}, "invalid port after host"},
      {"Zr8vTq:Pw4kXy@h.example:443", {"Zr8vTq", "Pw4kXy"}, "link without host or port"},
      {"Zr8vTq://Pw4kXy@h.example", {"Zr8vTq", "Pw4kXy"}, "link without host or port"},
      {"vless://" + uuid + "@h.example:443?type=xhttp&extra=%7B%22Xk9Tok", {uuid, "Xk9Tok"}, "", "vless extra: "},
      {"vless://" + uuid + "@h.example:443?type=xhttp&extra=%7B%22a%22%3A%22Xk9%01Tok%22%7D",
       {uuid, "Xk9"},
       "",
       "vless extra: "},
      {"vless://" + uuid + "@h.example:443?type=xhttp&extra=%5BtXk9Tok%5D", {uuid, "tXk9"}, "", "vless extra: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = ParseLink(c.link);
    ASSERT_FALSE(r.ok());
    std::string err = r.error().text();
    if (!c.err.empty()) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_TRUE(err.starts_with(c.prefix)) << err;
    for (const auto& secret : c.secrets) {
      if (secret.size() < 3) {
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
      } else {
        EXPECT_FALSE(Leaks(err, secret)) << secret << " in " << err;
      }
    }
  }
  // The reader's account of the fault stays: where, and what it expected.
  auto r = ParseLink("vless://" + uuid + "@h.example:443?type=xhttp&extra=%7B%22Xk9Tok");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("line 1, column"), std::string::npos) << r.error().text();
}

TEST(ParseLink, ShadowsocksUserInformationForms) {
  // The password "p>>>q" makes the two alphabets differ ("+" against "-").
  const std::string plain = "aes-128-gcm:p>>>q";
  std::string stdPadded = Base64Encode(plain, Base64Alphabet::Standard, true);
  std::string urlPadded = Base64Encode(plain, Base64Alphabet::URLSafe, true);
  ASSERT_NE(stdPadded, urlPadded);
  ASSERT_NE(stdPadded.find('='), std::string::npos);
  const std::string infos[] = {
      stdPadded,
      stdPadded.substr(0, stdPadded.find('=')),
      urlPadded,
      urlPadded.substr(0, urlPadded.find('=')),
      "YWVzLTEyOC1nY206cD4%2BPnE%3D",  // percent-escaped standard form
      "aes-128-gcm:p%3E%3E%3Eq",       // clear form
  };
  for (const auto& info : infos) {
    Profile p = mustParse("ss://" + info + "@h.example:8388/?plugin=obfs-local#S");
    const Json& server = p.Outbound["settings"]["servers"][0];
    EXPECT_EQ(server["method"], "aes-128-gcm") << info;
    EXPECT_EQ(server["password"], "p>>>q") << info;
    EXPECT_FALSE(p.Outbound.contains("streamSettings"));
  }
  // A clear form may have an empty password; a decoded one keeps colons after the first.
  EXPECT_EQ(mustParse("ss://none:@h:1").Outbound["settings"]["servers"][0]["password"], "");
  std::string colons = Base64Encode("m:a:b", Base64Alphabet::URLSafe, false);
  EXPECT_EQ(mustParse("ss://" + colons + "@h:1").Outbound["settings"]["servers"][0]["password"], "a:b");
}

TEST(B64, LenientForms) {
  const std::pair<std::string, const char*> cases[] = {
      {"YWI6Yw", "ab:c"},
      {"YWI6Yw==", "ab:c"},
      {"YWI6Yw=", "ab:c"},
      {"YWI6Yw====", "ab:c"},
      {"cD4-", "p>>"},
      {"cD4+", "p>>"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    auto r = b64(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want) << in;
  }
  for (const char* bad : {"YW I6", "Y", "a=b", "%%%"}) {
    auto r = b64(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), "not base64");
  }
}

TEST(ParseLink, HysteriaOutbound) {
  Profile p = mustParse(
      "hysteria2://pa%24s:ignored@h.example:8443/?sni=cdn.example&obfs=salamander&obfs-password=ob&insecure=1#Hy");
  EXPECT_EQ(p.Proto, "Hysteria");
  Json want = Json::parse(R"({
    "protocol": "hysteria",
    "settings": {"address": "h.example", "port": 8443, "version": 2},
    "streamSettings": {"network": "hysteria", "security": "tls",
      "tlsSettings": {"serverName": "cdn.example", "alpn": ["h3"]},
      "hysteriaSettings": {"version": 2, "auth": "pa$s:ignored", "udpIdleTimeout": 60},
      "finalmask": {"udp": [{"type": "salamander", "settings": {"password": "ob"}}]}}})");
  EXPECT_EQ(p.Outbound, want) << Dump(p.Outbound);
  // insecure=1 without a pinned certificate: the engine verifies every certificate now.
  EXPECT_EQ(p.Unusable, "сертификат сервера нельзя проверить");

  Profile plain = mustParse("hy2://h.example:443?obfs=Salamander&obfs-password=ob");
  const Json& s = plain.Outbound["streamSettings"];
  EXPECT_FALSE(s.contains("finalmask"));
  EXPECT_EQ(s["tlsSettings"]["serverName"], "h.example");
  EXPECT_EQ(s["hysteriaSettings"]["auth"], "");
}

TEST(ParseLink, VlessTLSAndTransports) {
  auto stream = [](const std::string& query) {
    return mustParse(vlessLink(443, query, "T")).Outbound["streamSettings"];
  };
  Json tls = stream("security=tls&alpn=h2,http/1.1");
  EXPECT_EQ(tls["tlsSettings"], Json::parse(R"({"serverName": "203.0.113.5", "fingerprint": "chrome",
                                                 "alpn": ["h2", "http/1.1"]})"));
  EXPECT_EQ(stream("security=tls&alpn=a,%20b,&sni=s.example&fp=firefox")["tlsSettings"],
            Json::parse(R"({"serverName": "s.example", "fingerprint": "firefox", "alpn": ["a", " b", ""]})"));
  EXPECT_FALSE(stream("security=tls")["tlsSettings"].contains("alpn"));

  Json reality = stream("security=reality&alpn=h2,http/1.1&sni=r.example&fp=safari&spx=%2Fx");
  EXPECT_FALSE(reality.contains("tlsSettings"));
  EXPECT_EQ(Dump(reality["realitySettings"]),
            R"({"serverName":"r.example","publicKey":"","shortId":"","fingerprint":"safari","spiderX":"/x"})");
  EXPECT_EQ(reality.dump().find("alpn"), std::string::npos);

  // Unknown security and transport values pass through without settings objects.
  EXPECT_EQ(stream("security=weird&type=ws"), Json::parse(R"({"network": "ws", "security": "weird"})"));
  EXPECT_EQ(stream("security=TLS&type=XHTTP"), Json::parse(R"({"network": "XHTTP", "security": "TLS"})"));
  EXPECT_EQ(stream(""), Json::parse(R"({"network": "tcp", "security": "none"})"));
}

TEST(ParseLink, VlessXhttpAndUser) {
  Profile p = mustParse(vlessLink(443,
                                  "type=xhttp&security=tls&sni=s.example&path=%2Fapi&host=cdn.example&mode=packet-up"
                                  "&extra=%7B%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%7D%2C%22n%22%3A5%7D"
                                  "&flow=xtls-rprx-vision&encryption=mlkem",
                                  "X"));
  Json want = Json::parse(R"({
    "protocol": "vless",
    "settings": {"vnext": [{"address": "203.0.113.5", "port": 443, "users": [
        {"id": "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b", "encryption": "mlkem"}]}]},
    "streamSettings": {"network": "xhttp", "security": "tls",
      "xhttpSettings": {"path": "/api", "mode": "packet-up", "host": "cdn.example",
                        "extra": {"xmux": {"maxConcurrency": "16-32"}, "n": 5}},
      "tlsSettings": {"serverName": "s.example", "fingerprint": "chrome"}}})");
  EXPECT_EQ(p.Outbound, want) << Dump(p.Outbound);
  // Vision is left out on xhttp (it would fail every connection); the short encryption name is one
  // the engine refuses.
  EXPECT_EQ(p.Unusable, "ядро не знает такого шифрования VLESS");

  Json defaults = mustParse(vlessLink(443, "type=xhttp", "X")).Outbound["streamSettings"]["xhttpSettings"];
  EXPECT_EQ(Dump(defaults), R"({"path":"/","mode":"auto"})");

  // Any JSON value is inserted as a value, not as text.
  Json list = mustParse(vlessLink(443, "type=xhttp&extra=%5B1%2C%22a%22%5D", "X")).Outbound;
  EXPECT_EQ(list["streamSettings"]["xhttpSettings"]["extra"], Json::parse(R"([1,"a"])"));

  auto bad = ParseLink(vlessLink(443, "type=xhttp&extra=%7Bbad", "X"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("vless extra: ")) << bad.error().text();
  EXPECT_FALSE(bad.error().cause().text().empty());
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "%7B%22a%22%3A";  // {"a":
    s += "1";
    for (int i = 0; i < depth; ++i) s += "%7D";
    return s;
  };
  EXPECT_TRUE(ParseLink(vlessLink(443, "type=xhttp&extra=" + nested(100), "X")).ok());
  for (const std::string& deep : {nested(101), std::string(200000, '[')}) {
    auto tooDeep = ParseLink(vlessLink(443, "type=xhttp&extra=" + deep, "X"));
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_EQ(tooDeep.error().text(), "vless extra: exceeded max depth");
  }
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseLink(vlessLink(443, "type=xhttp&extra=%5B%22" + std::string(300, '[') + "%22%5D", "X")).ok());
  // A deep value followed by more keys, which once overflowed the stack when the key was inserted.
  {
    std::string deep = "%7B%22a%22%3A" + std::string(100000, '[') + std::string(100000, ']') + "%2C%22b%22%3A1%7D";
    auto r = ParseLink(vlessLink(443, "type=xhttp&extra=" + deep, "X"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "vless extra: exceeded max depth");
  }
  // Whole numbers stay integers however they are written, as the engine reads them; real
  // fractions stay as they are.
  {
    // {"a":1e3,"b":1000.0,"c":[-2E0,1.5],"d":5}
    Json x =
        mustParse(
            vlessLink(
                443,
                "type=xhttp&extra=%7B%22a%22%3A1e3%2C%22b%22%3A1000.0%2C%22c%22%3A%5B-2E0%2C1.5%5D%2C%22d%22%3A5%7D",
                "X"))
            .Outbound["streamSettings"]["xhttpSettings"]["extra"];
    EXPECT_EQ(Dump(x), R"({"a":1000,"b":1000,"c":[-2,1.5],"d":5})");
    EXPECT_TRUE(x["a"].is_number_integer());
  }
  // A lone surrogate escape in a text is U+FFFD, not a broken link.
  EXPECT_EQ(mustParse(vlessLink(443, "type=xhttp&extra=%5B%22%5Cud800%22%5D", "X"))
                .Outbound["streamSettings"]["xhttpSettings"]["extra"][0],
            "\xEF\xBF\xBD");
  // Extra is read only for the xhttp transport.
  EXPECT_TRUE(ParseLink(vlessLink(443, "type=tcp&extra=%7Bbad", "X")).ok());
}

TEST(Profile, JSONAndPublicForm) {
  Profile p = mustParse(vlessLink(
      9443, "security=reality&sni=r.example&pbk=gdFpjVLAi2xt-hkbjqVpEaeSEFipr4sh2XER_gH9CIo", "Нидерланды · VLESS"));
  ASSERT_TRUE(p.Exit);
  ASSERT_EQ(p.Unusable, "");
  std::string full = Dump(ToJson(p));
  EXPECT_TRUE(full.starts_with(R"({"id":")" + p.ID +
                               R"(","name":"Нидерланды · VLESS","title":"Нидерланды","proto":"VLESS",)"
                               R"("scheme":"vless","host":"203.0.113.5","port":9443,"exit":true,"outbound":{)"))
      << full;

  Profile pub = p.Public();
  EXPECT_TRUE(pub.Outbound.empty());
  EXPECT_EQ(Dump(ToJson(pub)), R"({"id":")" + p.ID +
                                   R"(","name":"Нидерланды · VLESS","title":"Нидерланды","proto":"VLESS",)"
                                   R"("scheme":"vless","host":"203.0.113.5","port":9443,"exit":true})");
  Profile back = pub;
  back.Outbound = p.Outbound;
  EXPECT_EQ(back, p);
  EXPECT_EQ(ProfileFromJson(ToJson(p)), p);
  EXPECT_EQ(ProfileFromJson(Json::parse(Dump(ToJson(pub)))), pub);

  // The reason sits after "exit", in the stored and the public form, and reads back.
  Profile bad = mustParse(vlessLink(443, "security=reality&pbk=K", "N"));
  ASSERT_FALSE(bad.Unusable.empty());
  std::string stored;
  AppendJson(stored, bad);
  EXPECT_EQ(stored, Dump(ToJson(bad)));
  EXPECT_NE(stored.find(R"("exit":false,"unusable":")" + bad.Unusable + R"(","outbound":{)"), std::string::npos)
      << stored;
  EXPECT_EQ(ProfileFromJson(ToJson(bad)), bad);
  EXPECT_EQ(bad.Public().Unusable, bad.Unusable);
}

TEST(Profile, ReadingIsTolerant) {
  Json j = Json::parse(R"({"id": 5, "name": "n", "title": null, "port": "443", "exit": "yes",
                           "host": "h", "outbound": [1], "extra": {"x": 1}})");
  Profile p = ProfileFromJson(j);
  EXPECT_EQ(p.ID, "");
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.Host, "h");
  EXPECT_EQ(p.Port, 0);
  EXPECT_FALSE(p.Exit);
  EXPECT_TRUE(p.Outbound.empty());
  EXPECT_EQ(ProfileFromJson(Json::parse(R"({"port": 4294967296})")).Port, 0);
  EXPECT_EQ(ProfileFromJson(Json::parse(R"({"port": 443.5})")).Port, 0);
  EXPECT_EQ(ProfileFromJson(Json::parse("[1,2]")), Profile{});
}

TEST(Profile, InvalidUTF8NameIsWrittenNotThrown) {
  Profile p = mustParse(vlessLink(443, "", "bad%FFname"));
  EXPECT_EQ(p.Name, "bad\xFFname");
  std::string out = Dump(ToJson(p));
  EXPECT_NE(out.find("bad\xEF\xBF\xBDname"), std::string::npos) << out;
}

// The stored form packs runs of text into single bytes; every value must come back as Dump wrote it,
// also where such a run appears inside a text, a key or a nested object.
TEST(EngineOutbound, KeepsEveryValueAsDumpWritesIt) {
  const char* const cases[] = {
      R"({})",
      R"([])",
      R"([1,2])",
      R"(null)",
      R"({"tag":"theirs","protocol":"freedom"})",
      R"({"x\"port":1,"a\",\"port\":":"\"tcp\"","b":["tcp","none","chrome"]})",
      R"({"outer":{"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[]}]}}})",
      R"({"s":"\u0001\u001f\n tab\t","e":{},"l":[[],{}],"n":-1.5,"big":18446744073709551615})",
      R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a","port":2,"method":"m","password":"}]}}"}]}})",
  };
  for (const char* text : cases) {
    Json j = Json::parse(text);
    EngineOutbound o(j);
    EXPECT_EQ(o.Text(), Dump(j)) << text;
    EXPECT_EQ(o.Value(), j) << text;
    EXPECT_EQ(o.is_object(), j.is_object()) << text;
    EXPECT_EQ(o.is_null(), j.is_null()) << text;
    if (j.is_object() || j.is_array()) {
      EXPECT_EQ(o.empty(), j.empty()) << text;
    }
    EXPECT_EQ(o.contains("tag"), j.is_object() && j.contains("tag")) << text;
    EngineOutbound copy = o;
    EXPECT_EQ(copy, o) << text;
  }
  // Bad UTF-8 is replaced once, when stored, as Dump does.
  EXPECT_EQ(EngineOutbound(Json{{"p", "a\xff"}}).Text(), "{\"p\":\"a\xEF\xBF\xBD\"}");
}

TEST(EngineOutbound, EditingGoesThroughATree) {
  EngineOutbound o(Json::parse(R"({"protocol":"shadowsocks","settings":{"servers":[{"password":"a"}]}})"));
  EngineOutbound before = o;
  o["settings"]["servers"][0]["password"] = "b";
  EXPECT_EQ(o.Text(), R"({"protocol":"shadowsocks","settings":{"servers":[{"password":"b"}]}})");
  EXPECT_NE(o, before);
  EngineOutbound copy = o;
  EXPECT_EQ(copy.Text(), o.Text());
  o = Json::object();
  EXPECT_TRUE(o.empty());
  EXPECT_EQ(o.Text(), "{}");
}

// What the link parser writes straight into the stored form is the text of the value it stands
// for, and takes a fraction of it.
TEST(EngineOutbound, ParsedLinksAreStoredCompactly) {
  std::string ss =
      "ss://" + Base64Encode("chacha20-ietf-poly1305:secret", Base64Alphabet::Standard, true) + "@203.0.113.5:8388#S";
  const std::string links[] = {
      vlessLink(443, "security=reality&pbk=PUBKEY&sid=ab12&flow=xtls-rprx-vision&sni=a.example", "R"),
      vlessLink(443, "security=tls&alpn=h2,http/1.1&fp=firefox", "T"),
      vlessLink(443, "type=xhttp&host=h.example&extra=%7B%22a%22%3A%5B1%2C%22tcp%22%5D%7D", "X"),
      vlessLink(443, "security=none&encryption=none", "N"),
      ss,
      "hy2://auth@203.0.113.5:8443?sni=cdn.example&obfs=salamander&obfs-password=pw#H",
  };
  for (const auto& link : links) {
    Profile p = mustParse(link);
    Json value = p.Outbound.Value();
    ASSERT_TRUE(value.is_object()) << link;
    EXPECT_EQ(p.Outbound.Text(), Dump(value)) << link;
    EXPECT_EQ(p.Outbound, EngineOutbound(value)) << link;
    EXPECT_LT(p.Outbound.StoredSize() * 2, p.Outbound.Text().size()) << link;
  }
}

// Bytes that are not UTF-8 are written as U+FFFD, three bytes each: fourteen of them read as a
// short padding part, but the engine reads a 42-byte part, a key that does not decode.
TEST(ParseLink, BytesNotUTF8AreJudgedAsTheEngineReadsThem) {
  auto r = ParseLink(
      "vless://5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b@203.0.113.5:443?security=none"
      "&encryption=mlkem768x25519plus.native.0rtt." +
      std::string(14, '\xff') + "#x");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Unusable, "ядро не знает такого шифрования VLESS");
  EXPECT_EQ(r->Unusable, CheckOutbound(r->Outbound.Value()));
}

}  // namespace
}  // namespace tervik::core
