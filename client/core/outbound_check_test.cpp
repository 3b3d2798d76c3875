#include "client/core/outbound_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/core/base64.h"
#include "client/core/profile.h"

namespace tervik::core {
namespace {

constexpr const char* kUUID = "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b";
// 32 bytes in unpadded base64url, as REALITY keys are written.
constexpr const char* kKey = "gdFpjVLAi2xt-hkbjqVpEaeSEFipr4sh2XER_gH9CIo";
constexpr const char* kPin = "06298432e8066b29e2223bcc23aa9504b56ae508fabf3435508869b9c3190e22";

std::string vless(const std::string& query, const std::string& id = kUUID) {
  return "vless://" + id + "@203.0.113.5:443?" + query + "#V";
}

std::string reality(const std::string& more) {
  return vless("security=reality&sni=r.example&pbk=" + std::string(kKey) + "&sid=ab12" + more);
}

std::string ss(const std::string& method, const std::string& password) {
  return "ss://" + Base64Encode(method + ":" + password, Base64Alphabet::URLSafe, false) + "@203.0.113.6:8388#S";
}

std::string hy2(const std::string& query) { return "hy2://auth@203.0.113.7:8443/?" + query + "#H"; }

constexpr const char* kNoCheck = "сертификат сервера нельзя проверить";

struct Case {
  std::string link;
  std::string reason;  // empty: the engine takes it and it can work
};

TEST(OutboundCheck, LinksToReasons) {
  const std::string k = kKey;
  const Case cases[] = {
      // What real subscriptions carry and the engine takes.
      {reality("&fp=chrome&flow=xtls-rprx-vision"), ""},
      {reality("&type=grpc&serviceName=svc"), ""},
      {reality("&type=xhttp&mode=stream-one&extra=%7B%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%7D%7D"), ""},
      {reality("&type=raw&spx=%2Fpath"), ""},
      {reality("&sid="), ""},
      {vless("security=tls&sni=t.example&fp=HelloChrome_120"), ""},
      {vless("security=tls&fp=unsafe"), ""},
      {vless("security=tls&type=ws&path=%2Fws&host=cdn.example"), ""},
      {vless("security=tls&insecure=1&pcs=" + std::string(kPin)), ""},
      {vless("security=none"), ""},
      {vless("security=none", "short-name"), ""},  // 1 to 30 bytes are hashed into an id
      {vless("security=none", "5F3C1A2B8D4E4F609A7B0C1D2E3F4A5B"), ""},
      {vless("security=none&encryption=mlkem768x25519plus.native.0rtt." + k), ""},
      {vless("type=xhttp&extra=null"), ""},
      {ss("aes-256-gcm", "pw"), ""},
      {ss("AES-128-GCM", "pw"), ""},
      {ss("2022-blake3-aes-128-gcm", "DLyiAKK9DS2flFIsWvZxwQ=="), ""},
      {ss("2022-blake3-aes-256-gcm", "YTq0n20/A7C2eqW9NiysE60jt3j9CKJHzg8XGmdZocg="), ""},
      {hy2("sni=h.example"), ""},
      {hy2("insecure=1&pinSHA256=" + std::string(kPin)), ""},
      {hy2("mport=20000-30000,443"), ""},

      // Transports and security the engine does not know or no longer has.
      {vless("type=h2&security=tls"), "транспорт HTTP/2, HTTP/3 и QUIC убран из ядра"},
      {vless("type=quic"), "транспорт HTTP/2, HTTP/3 и QUIC убран из ядра"},
      {vless("type=http"), "транспорт HTTP/2, HTTP/3 и QUIC убран из ядра"},
      {vless("type=splice"), "ядро не знает такого транспорта"},
      {vless("security=xtls"), "устаревший XTLS ядро больше не поддерживает"},
      {vless("security=ssl"), "ядро не знает такого вида защиты"},
      {reality("&type=ws"), "REALITY работает только поверх RAW, XHTTP и gRPC"},
      {reality("&type=httpupgrade"), "REALITY работает только поверх RAW, XHTTP и gRPC"},
      {reality("&type=kcp"), "REALITY работает только поверх RAW, XHTTP и gRPC"},

      // REALITY.
      {vless("security=reality&sni=r.example"), "у REALITY нет открытого ключа"},
      {vless("security=reality&sni=r.example&pbk=pk"), "открытый ключ REALITY неверен"},
      {vless("security=reality&sni=r.example&pbk=" + k.substr(0, 42)), "открытый ключ REALITY неверен"},
      {vless("security=reality&sni=r.example&pbk=gdFpjVLAi2xt%2BhkbjqVpEaeSEFipr4sh2XER%2FgH9CIo"),
       "открытый ключ REALITY неверен"},  // the standard alphabet
      {vless("security=reality&sni=r.example&pbk=" + k + "%3D"), "открытый ключ REALITY неверен"},
      {vless("security=reality&sni=r.example&pbk=" + k + "&sid=abc"), "короткий идентификатор REALITY неверен"},
      {vless("security=reality&sni=r.example&pbk=" + k + "&sid=zz"), "короткий идентификатор REALITY неверен"},
      {vless("security=reality&sni=r.example&pbk=" + k + "&sid=0123456789abcdef01"),
       "короткий идентификатор REALITY неверен"},
      {reality("&spx=path"), "путь spiderX у REALITY должен начинаться с «/»"},
      {reality("&fp=unsafe"), "ядро не знает такого отпечатка TLS"},
      {reality("&fp=HelloGolang"), "ядро не знает такого отпечатка TLS"},
      {reality("&fp=chrome99"), "ядро не знает такого отпечатка TLS"},
      {vless("security=tls&fp=nosuch"), "ядро не знает такого отпечатка TLS"},
      {vless("security=reality&pbk=" + k), "у REALITY не указано имя сервера (sni): сервер примет клиента за сканер"},
      // The word in another case gets no settings object, and the engine finds none.
      {vless("security=REALITY&sni=r.example&pbk=" + k), "у REALITY нет открытого ключа"},
      {vless("security=TLS&insecure=1"), kNoCheck},
      {vless("security=TLS"), ""},

      // Certificates.
      {vless("security=tls&insecure=1"), kNoCheck},
      {vless("security=tls&allowInsecure=true"), kNoCheck},
      {vless("security=tls&pcs=zz"), "отпечаток сертификата сервера неверен"},
      {hy2("insecure=1"), kNoCheck},
      {hy2("pinSHA256=" + std::string(kPin).substr(2)), "отпечаток сертификата сервера неверен"},

      // VLESS users.
      {vless("", std::string(31, 'a')), "идентификатор пользователя VLESS неверен"},
      {vless("", "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5g"), "идентификатор пользователя VLESS неверен"},
      {vless("", std::string(37, 'a')), "идентификатор пользователя VLESS неверен"},
      {vless("flow=none"), "ядро не знает такого режима flow"},
      {reality("&flow=xtls-rprx-direct"), "ядро не знает такого режима flow"},
      {vless("encryption=aes-128-gcm"), "ядро не знает такого шифрования VLESS"},
      {vless("encryption=mlkem768x25519plus.native.2rtt." + k), "ядро не знает такого шифрования VLESS"},
      {vless("encryption=mlkem768x25519plus.native.1rtt.c2hvcnQga2V5IG9mIHR3ZW50eSs"),
       "ядро не знает такого шифрования VLESS"},

      // XHTTP.
      {vless("type=xhttp&mode=turbo"), "ядро не знает такого режима XHTTP"},
      {vless("type=xhttp&extra=5"), "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&extra=%5B1%5D"), "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&extra=%7B%22noGRPCHeader%22%3A%22yes%22%7D"),
       "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&extra=%7B%22NOGRPCHEADER%22%3A1%7D"), "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&extra=%7B%22xPaddingBytes%22%3A%22a-b%22%7D"),
       "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&extra=%7B%22headers%22%3A%7B%22Host%22%3A%22x%22%7D%7D"),
       "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&extra=%7B%22uplinkHTTPMethod%22%3A%22get%22%7D"),
       "дополнительные настройки XHTTP (extra) неверны"},
      {vless("type=xhttp&mode=packet-up&extra=%7B%22uplinkHTTPMethod%22%3A%22get%22%7D"), ""},

      // Shadowsocks.
      {ss("rc4-md5", "pw"), "ядро не поддерживает такой метод шифрования Shadowsocks"},
      {ss("aes-256-cfb", "pw"), "ядро не поддерживает такой метод шифрования Shadowsocks"},
      {ss("none", "pw"), "ядро не поддерживает такой метод шифрования Shadowsocks"},
      {ss("plain", "pw"), "ядро не поддерживает такой метод шифрования Shadowsocks"},
      {ss("2022-BLAKE3-AES-128-GCM", "DLyiAKK9DS2flFIsWvZxwQ=="),
       "ядро не поддерживает такой метод шифрования Shadowsocks"},
      {"ss://aes-128-gcm:@203.0.113.6:8388#S", "у Shadowsocks пустой пароль"},
      {ss("2022-blake3-aes-128-gcm", "YTq0n20/A7C2eqW9NiysE60jt3j9CKJHzg8XGmdZocg="),
       "ключ Shadowsocks 2022 неверной длины или не в base64"},
      {ss("2022-blake3-aes-256-gcm", "DLyiAKK9DS2flFIsWvZxwQ=="),
       "ключ Shadowsocks 2022 неверной длины или не в base64"},
      {ss("2022-blake3-aes-128-gcm", "DLyiAKK9DS2flFIsWvZxwQ"), "ключ Shadowsocks 2022 неверной длины или не в base64"},
      {ss("2022-blake3-aes-128-gcm", "password"), "ключ Shadowsocks 2022 неверной длины или не в base64"},

      // Hysteria2.
      {hy2("security=none"), "Hysteria2 без TLS не работает"},
      {hy2("mport=30000-20000"), "порты для смены у Hysteria2 неверны"},
      {hy2("mport=abc"), "порты для смены у Hysteria2 неверны"},
      {hy2("mport=20000-30000&mportHopInt=30"), ""},
      {hy2("mport=20000-30000&mportHopInt=10-60"), ""},
      {hy2("mport=20000-30000&mportHopInt=3"), "интервал смены портов у Hysteria2 неверен"},
      {hy2("mport=20000-30000&mportHopInt=soon"), "интервал смены портов у Hysteria2 неверен"},
      {"hysteria2://a@203.0.113.7:443,20000-30000/?sni=h.example#H", ""},
  };
  for (const Case& c : cases) {
    auto p = ParseLink(c.link);
    ASSERT_TRUE(p.ok()) << c.link << ": " << p.error().text();
    EXPECT_EQ(p->Unusable, c.reason) << c.link;
    // The stored outbound, read back, is judged alike (two rules are the link's alone: the
    // outbound never asks to skip the certificate check, and always says TLS for Hysteria2).
    if (c.reason != kNoCheck && c.reason != "Hysteria2 без TLS не работает") {
      EXPECT_EQ(CheckOutbound(p->Outbound.Value()), c.reason) << c.link;
    }
    // Read from its text, as a stored subscription is, the outbound gets the same verdict.
    if (std::string reason; CheckCompact(p->Outbound.Text(), reason)) {
      EXPECT_EQ(reason, CheckOutbound(p->Outbound.Value())) << c.link;
    }
    EXPECT_EQ(p->Outbound.Text().find("allowInsecure"), std::string::npos) << c.link;
  }
}

// Vision works only on raw TCP under TLS or REALITY: elsewhere the flow is left out rather than
// failing every connection.
TEST(OutboundCheck, VisionOnlyWhereItWorks) {
  const std::pair<std::string, bool> cases[] = {
      {reality("&flow=xtls-rprx-vision"), true},
      {vless("security=tls&flow=xtls-rprx-vision-udp443"), true},
      {reality("&type=xhttp&flow=xtls-rprx-vision"), false},
      {vless("security=tls&type=ws&flow=xtls-rprx-vision"), false},
      {reality("&type=grpc&flow=xtls-rprx-vision"), false},
      {vless("security=none&flow=xtls-rprx-vision"), false},
      {vless("type=ws&encryption=mlkem768x25519plus.native.0rtt." + std::string(kKey) + "&flow=xtls-rprx-vision"),
       true},
  };
  for (const auto& [link, kept] : cases) {
    auto p = ParseLink(link);
    ASSERT_TRUE(p.ok()) << link;
    EXPECT_EQ(p->Unusable, "") << link;
    const Json user = p->Outbound.Value()["settings"]["vnext"][0]["users"][0];
    EXPECT_EQ(user.contains("flow"), kept) << link;
  }
}

// Link keys that have a field in the engine's configuration reach it.
TEST(OutboundCheck, LinkParametersReachTheEngineFields) {
  auto stream = [](const std::string& link) {
    auto p = ParseLink(link);
    EXPECT_TRUE(p.ok()) << link;
    return p.ok() ? p->Outbound.Value()["streamSettings"] : Json();
  };
  EXPECT_EQ(stream(vless("security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example"))["wsSettings"],
            Json::parse(R"({"path": "/ws?ed=2048", "host": "cdn.example"})"));
  EXPECT_EQ(stream(vless("type=httpupgrade&path=%2Fup"))["httpupgradeSettings"], Json::parse(R"({"path": "/up"})"));
  EXPECT_FALSE(stream(vless("type=ws")).contains("wsSettings"));
  EXPECT_EQ(stream(reality("&type=grpc&serviceName=svc&mode=multi&authority=a.example"))["grpcSettings"],
            Json::parse(R"({"serviceName": "svc", "authority": "a.example", "multiMode": true})"));
  EXPECT_EQ(stream(vless("type=tcp&headerType=http&host=a.example,b.example&path=%2Fx"))["tcpSettings"],
            Json::parse(R"({"header": {"type": "http", "request": {"path": ["/x"],
                            "headers": {"Host": ["a.example", "b.example"]}}}})"));
  EXPECT_EQ(stream(vless("headerType=http"))["tcpSettings"],
            Json::parse(R"({"header": {"type": "http", "request": {"path": ["/"]}}})"));
  EXPECT_FALSE(stream(vless("headerType=none")).contains("tcpSettings"));

  Json tls = stream(vless("security=tls&sni=t.example&pcs=" + std::string(kPin) + "&vcn=cdn.example"))["tlsSettings"];
  EXPECT_EQ(tls["pinnedPeerCertSha256"], kPin);
  EXPECT_EQ(tls["verifyPeerCertByName"], "cdn.example");

  Json hy = stream(
      "hysteria2://user:pass@203.0.113.7:8443/?obfs=salamander&obfs-password=ob&mport=20000-30000"
      "&pinSHA256=" +
      std::string(kPin) + "#H");
  EXPECT_EQ(hy["hysteriaSettings"]["auth"], "user:pass");
  EXPECT_EQ(hy["tlsSettings"]["pinnedPeerCertSha256"], kPin);
  EXPECT_EQ(hy["tlsSettings"]["alpn"], Json::parse(R"(["h3"])"));
  EXPECT_EQ(hy["finalmask"], Json::parse(R"({"udp": [{"type": "salamander", "settings": {"password": "ob"}}],
                                             "quicParams": {"udpHop": {"ports": "20000-30000"}}})"));
  EXPECT_EQ(stream(hy2("mport=443,8443&mportHopInt=30"))["finalmask"],
            Json::parse(R"({"quicParams": {"udpHop": {"ports": "443,8443", "interval": "30"}}})"));

  // Several ports in the authority: the first is the server's port, the list is for hopping.
  auto multi = ParseLink("hysteria2://a@[2001:db8::7]:8443,20000-30000/?sni=h.example#H");
  ASSERT_TRUE(multi.ok()) << multi.error().text();
  EXPECT_EQ(multi->Host, "2001:db8::7");
  EXPECT_EQ(multi->Port, 8443);
  EXPECT_EQ(multi->ID, ParseLink("hysteria2://a@[2001:db8::7]:8443/?sni=h.example#H")->ID);
  Json out = multi->Outbound.Value();
  EXPECT_EQ(out["settings"]["port"], 8443);
  EXPECT_EQ(out["streamSettings"]["finalmask"]["quicParams"]["udpHop"]["ports"], "8443,20000-30000");
  for (const char* bad : {"hysteria2://a@h.example:8443,x/?x#H", "hysteria2://a@h.example:9-8/#H",
                          "vless://"
                          "5f3c1a2b-8d4e-4f60-9a7b-0c1d2e3f4a5b@h.example:443,444#V"}) {
    auto r = ParseLink(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

// Outbounds of a stored subscription or a hand-made file are judged as the engine reads them.
TEST(OutboundCheck, StoredOutbounds) {
  const std::pair<const char*, std::string> cases[] = {
      {R"({"protocol":"freedom"})", ""},
      {R"({})", ""},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"a","encryption":"none"}]}]}})", ""},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"a"}]}]}})",
       "ядро не знает такого шифрования VLESS"},
      {R"({"protocol":"vless","settings":{"vnext":[]}})", "настройка профиля неверного вида"},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":5,"encryption":"none"}]}]}})",
       "настройка профиля неверного вида"},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"a","encryption":"none"}]}]},
           "streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}}})",
       kNoCheck},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"a","encryption":"none"}]}]},
           "streamSettings":{"security":"reality"}})",
       "у REALITY нет открытого ключа"},
      {R"({"protocol":"vless","settings":{"vnext":[{"users":[{"id":"a","encryption":"none"}]}]},
           "streamSettings":{"security":"reality","realitySettings":{"serverName":"r","password":"gdFpjVLAi2xt-hkbjqVpEaeSEFipr4sh2XER_gH9CIo"}}})",
       ""},
      {R"({"protocol":"shadowsocks","settings":{"servers":[{"method":"aes-128-gcm","password":"p"}]}})", ""},
      {R"({"protocol":"shadowsocks","settings":{"address":"h","method":"aes-128-gcm","password":""}})",
       "у Shadowsocks пустой пароль"},
      {R"({"protocol":"hysteria","streamSettings":{"network":"hysteria"}})", "Hysteria2 без TLS не работает"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(CheckOutbound(Json::parse(text)), reason) << text;
    std::string fromText = "unset";
    ASSERT_TRUE(CheckCompact(Dump(Json::parse(text)), fromText)) << text;
    EXPECT_EQ(fromText, reason) << text;
    Json stored = {{"id", "a"}, {"outbound", Json::parse(text)}};
    EXPECT_EQ(ProfileFromJson(stored).Unusable, reason) << text;
  }
  // A reason stored with the profile is kept: the link's own rules cannot be seen in the outbound.
  Json stored = {{"id", "a"}, {"unusable", kNoCheck}, {"outbound", {{"protocol", "freedom"}}}};
  EXPECT_EQ(ProfileFromJson(stored).Unusable, kNoCheck);
}

// Text the reader over views does not take is left to the tree: it answers nothing then.
TEST(OutboundCheck, CompactTextOnlyAsDumpWritesIt) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string cases[] = {
      R"({ "protocol":"vless"})",
      R"({"protocol":"vl\u0065ss"})",
      R"({"protocol":"vless","port":1.5})",
      R"({"protocol":"vless","streamSettings":{"network":"xhttp","xhttpSettings":{"extra":{}}}})",
      R"({"protocol":"vless")",
      R"({"protocol":"vless"}x)",
      R"({"protocol":-})",
      R"({"protocol":tru})",
      "",
      "{\"protocol\":\"v\x01\"}",
      deep,
  };
  for (const std::string& text : cases) {
    std::string reason = "unset";
    EXPECT_FALSE(CheckCompact(text, reason)) << text;
    EXPECT_EQ(reason, "unset") << text;
  }
}

TEST(OutboundCheck, PortLists) {
  const std::pair<const char*, bool> cases[] = {
      {"443", true},      {"20000-30000", true}, {"1-2, 5 ,7-9", true}, {"443,", true},   {"", false},  {",", false},
      {"0-70000", false}, {"a", false},          {"10-5", false},       {"65536", false}, {"-", false},
  };
  for (const auto& [ports, ok] : cases) EXPECT_EQ(ValidPortList(ports), ok) << ports;
}

// Every outbound of the golden configurations is one the real engine builds.
TEST(OutboundCheck, GoldenConfigurationsAreAccepted) {
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "testdata";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    std::ifstream f(entry.path());
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str().find("allowInsecure"), std::string::npos) << entry.path();
    Json cfg = Json::parse(text.str());
    for (const Json& o : cfg["outbounds"]) {
      EXPECT_EQ(CheckOutbound(o), "") << entry.path() << ": " << Dump(o);
      std::string reason;
      if (CheckCompact(Dump(o), reason)) {
        EXPECT_EQ(reason, "") << entry.path() << ": " << Dump(o);
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tervik::core
