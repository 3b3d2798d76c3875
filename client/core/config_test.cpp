/*
 * Tests of the engine configuration builder, in which small profile factories feed a BuildInput to
 * Build and the resulting JSON text is parsed back and examined. Most tests go through build(),
 * which reports a failed Build and hands back the parsed document, then read it with tagsOf,
 * ruleLines or findRule. Positions matter throughout: the profiles' outbounds begin at index 2,
 * after "block" and "direct", and a tunnel's rules begin with three fixed ones. The last tests
 * compare whole documents with stored golden files and give the result to an installed v2ray,
 * skipping themselves where there is none.
 */
#include "client/core/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <set>
#include <fstream>
#include <sstream>

#include "client/core/v2ray_testutil.h"
#include "client/core/valve.h"
#include "client/net/testing/tempdir.h"

using namespace tervik::core;
using tervik::net::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Exit is derived from the port: 9443 and 9543 make an exit profile, whose tag starts with "x-"
// and which automatic choice passes over while another kind is usable. Any other port gives an
// ordinary "h-" profile. Tests choose the kind through `port` alone.
Profile vless(std::string id, std::string security, int port = 443) {
  Profile p;
  p.ID = std::move(id);
  p.Name = "Нидерланды · VLESS";
  p.Title = "Нидерланды";
  p.Proto = "VLESS";
  p.Scheme = "vless";
  p.Host = "203.0.113.5";
  p.Port = port;
  p.Exit = port == 9443 || port == 9543;
  // The stream is built apart because its settings key depends on `security`. With "none" neither
  // branch runs and the outbound carries no TLS or REALITY object at all.
  Json stream = {{"network", "tcp"}, {"security", security}};
  if (security == "tls") {
    stream["tlsSettings"] = {{"serverName", "vpn.example"}, {"fingerprint", "chrome"}, {"alpn", {"h2", "http/1.1"}}};
  } else if (security == "reality") {
    // The server name here differs from the TLS one on purpose of the tests:
    // UnusableProfilesStayOut searches the text for "r.example" to prove that no REALITY profile
    // got in.
    stream["realitySettings"] = {{"serverName", "r.example"},
                                 {"publicKey", "gdFpjVLAi2xt-hkbjqVpEaeSEFipr4sh2XER_gH9CIo"},
                                 {"shortId", "ab"},
                                 {"fingerprint", "chrome"},
                                 {"spiderX", ""}};
  }
  // The brace depth decides the JSON shape. In "vnext" and "users" the outermost pair makes an
  // array, the next an object and the innermost a key with its value, so losing one level would
  // turn the one-element list into a bare object.
  p.Outbound = {{"protocol", "vless"},
                {"settings",
                 {{"vnext",
                   {{{"address", p.Host},
                     {"port", port},
                     {"users", {{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"encryption", "none"}}}}}}}}},
                {"streamSettings", stream}};
  return p;
}

// The host is an address, so a tunnel build adds neither a DNS entry nor a sockopt for it. Tests
// that need a named server overwrite Host afterwards; Build looks at that field and not at the
// address inside Outbound.
Profile shadowsocks(std::string id, std::string method = "chacha20-ietf-poly1305") {
  Profile p;
  p.ID = std::move(id);
  p.Name = "ss 203.0.113.6:8388";
  p.Title = p.Name;
  p.Proto = "Shadowsocks";
  p.Scheme = "ss";
  p.Host = "203.0.113.6";
  p.Port = 8388;
  p.Outbound = {
      {"protocol", "shadowsocks"},
      {"settings", {{"servers", {{{"address", p.Host}, {"port", 8388}, {"method", method}, {"password", "секрет"}}}}}}};
  return p;
}

// Its stream settings have no sockopt, so this profile also shows one being added when a test
// gives it a host name.
Profile hysteria(std::string id) {
  Profile p;
  p.ID = std::move(id);
  p.Name = "Финляндия · Hysteria";
  p.Title = "Финляндия";
  p.Proto = "Hysteria";
  p.Scheme = "hy2";
  p.Host = "203.0.113.7";
  p.Port = 443;
  p.Outbound = {{"protocol", "hysteria"},
                {"settings", {{"address", p.Host}, {"port", 443}, {"version", 2}}},
                {"streamSettings",
                 {{"network", "hysteria"},
                  {"security", "tls"},
                  {"tlsSettings", {{"serverName", p.Host}, {"alpn", {"h3"}}}},
                  {"hysteriaSettings", {{"version", 2}, {"auth", "a"}, {"udpIdleTimeout", 60}}}}}};
  return p;
}

// Normalize runs here so that a test can read derived fields such as ValveDirect from its own
// copy. Tests that change Apps or DNSGuard afterwards rely on Build, which normalises its copy
// again.
Settings settings(std::string mode, std::vector<std::string> presets, bool ru = true) {
  Settings s = DefaultSettings();
  s.Mode = std::move(mode);
  s.Presets = std::move(presets);
  s.RuDirect = ru;
  Normalize(s);
  return s;
}

// The common starting point: Shadowsocks becomes h-00 and VLESS h-01. With nothing selected or
// picked VLESS wins, which is why so many expected rules end in h-01. Profiles appended by a test
// continue at h-02 and at outbound index 4.
BuildInput tunInput(Settings s) {
  BuildInput in;
  in.Profiles = {shadowsocks("aaaaaaaaaa"), vless("bbbbbbbbbb", "reality")};
  in.Settings = std::move(s);
  in.TUN = true;
  return in;
}

// Dial inbounds on ports from `base` up, as the engine adapter would give them.
DialKeys dialKeys(const BuildInput& in, uint16_t base = 20000) {
  // The login is fixed because the golden files contain it; changing it, or the default base port,
  // changes each of them.
  DialKeys k{"u0123456789abcdef", "p0123456789abcdef", {}};
  // The number of ports follows from the profiles in `in`, so call this after the list is
  // complete. Two usable profiles need four ports: 20000 for the empty tag, 20001 for "direct",
  // 20002 and 20003 for the profiles.
  for (size_t i = 0; i < DialCount(in); ++i) k.Ports.push_back(static_cast<uint16_t>(base + i));
  return k;
}

// Returns the parsed document, and the whole Built through `out` when a test also needs tags or
// dial inbounds.
Json build(const BuildInput& in, Built* out = nullptr) {
  auto b = Build(in);
  // The error is read only when the check fails, since gtest evaluates the streamed part then.
  // EXPECT does not leave the function, so the next line has to return before the missing value is
  // used; the caller goes on with a null Json.
  EXPECT_TRUE(b.ok()) << b.error().text();
  if (!b.ok()) return Json();
  if (out != nullptr) *out = *b;
  return Json::parse(b->JSON);
}

std::vector<std::string> tagsOf(const Json& outbounds) {
  std::vector<std::string> t;
  // An outbound without a tag shows up as an empty string, so it breaks the comparison instead of
  // being passed over.
  for (const Json& o : outbounds) t.push_back(o.value("tag", ""));
  return t;
}

// The rules as "what -> where" lines, which makes the binding order easy to compare.
std::vector<std::string> ruleLines(const Json& cfg) {
  // An array such as the networks of an "ip" rule is reduced to its key, so
  // {"type":"field","ip":[...],"outboundTag":"direct"} becomes "ip -> direct". Tests that care
  // about the content look at the rule itself.
  std::vector<std::string> out;
  for (const Json& r : cfg["routing"]["rules"]) {
    EXPECT_EQ(r["type"], "field");
    std::string what;
    for (const auto& [k, v] : r.items()) {
      if (k == "type" || k == "outboundTag") continue;
      if (!what.empty()) what += " ";
      what += k;
      // Plain strings are shown with their value, which gives "network=tcp,udp" and "port=53".
      if (v.is_string()) what += "=" + v.get<std::string>();
      // inboundTag holds an array, so the line above leaves its value out. Its first element is
      // added here to tell the "tun" rule from the "dns-query" one.
      if (k == "inboundTag") what += "=" + v[0].get<std::string>();
    }
    out.push_back(what + " -> " + r["outboundTag"].get<std::string>());
  }
  return out;
}

// Returns a pointer into `cfg`, valid while that document lives unchanged, or nullptr when there
// are too few matches. The document must have routing rules, so this is not for a measuring
// configuration without dial inbounds.
const Json* findRule(const Json& cfg, const std::string& key, const std::string& outbound, int nth = 0) {
  for (const Json& r : cfg["routing"]["rules"]) {
    // The order of the conditions does the counting: nth-- is reached only for a rule that has
    // both the key and the outbound. With nth = 1 the first match lowers it to 0 and the second is
    // returned.
    if (r.contains(key) && r["outboundTag"] == outbound && nth-- == 0) return &r;
  }
  return nullptr;
}

std::filesystem::path testdata(const std::string& name) {
  // The path comes from __FILE__, so the golden files are found beside the source as it was named
  // at compile time, whatever the working directory. A relative name there would make the working
  // directory matter again.
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

Json readGolden(const std::string& name) {
  std::ifstream f(testdata(name));
  // The path is reported before parsing, because a missing file yields empty text and Json::parse
  // throws on that, without saying which file it was.
  EXPECT_TRUE(f.good()) << testdata(name);
  std::stringstream ss;
  ss << f.rdbuf();
  return Json::parse(ss.str());
}

}  // namespace

// An empty list has its own message, distinct from the one for a list in which every profile is
// refused (see UnusableProfilesStayOut).
TEST(EngineConfig, NoProfiles) {
  BuildInput in;
  in.Settings = DefaultSettings();
  auto b = Build(in);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "нет профилей");
}

// Exit and ordinary profiles are counted separately, while the outbounds keep the subscription
// order. Exit, TLS, Shadowsocks, exit therefore gives x-00, h-00, h-01, x-01.
TEST(EngineConfig, TagsPerKind) {
  BuildInput in;
  in.Profiles = {vless("e000000000", "reality", 9443), vless("a000000000", "tls"), shadowsocks("b000000000"),
                 vless("e100000000", "none", 9543)};
  in.Settings = DefaultSettings();
  Built b;
  Json cfg = build(in, &b);
  EXPECT_EQ(b.Tags,
            (std::map<std::string, std::string>{
                {"e000000000", "x-00"}, {"a000000000", "h-00"}, {"b000000000", "h-01"}, {"e100000000", "x-01"}}));
  EXPECT_THAT(tagsOf(cfg["outbounds"]), ElementsAre("block", "direct", "x-00", "h-00", "h-01", "x-01"));
  // Each outbound is the profile's own object plus its tag.
  Json o = cfg["outbounds"][3];
  // The tag is the one thing Build may add to an outbound whose server is given by address, so
  // removing it must leave exactly the profile's object.
  o.erase("tag");
  EXPECT_EQ(o, in.Profiles[1].Outbound);
  // The profiles themselves are not touched.
  EXPECT_FALSE(in.Profiles[1].Outbound.contains("tag"));
}

TEST(EngineConfig, OutboundsOfAnyShapeGetTheirTag) {
  BuildInput in;
  in.Profiles = {shadowsocks("a000000000"), shadowsocks("b000000000"), shadowsocks("c000000000"),
                 shadowsocks("d000000000")};
  // Four shapes: an empty object, one with a tag of its own, which is replaced, an array, which
  // gives way to an object holding just the tag, and a password whose newline, quotes, backslash
  // and control character must survive escaping.
  in.Profiles[0].Outbound = Json::object();
  in.Profiles[1].Outbound = {{"protocol", "freedom"}, {"tag", "theirs"}};
  in.Profiles[2].Outbound = Json::array({1, 2});
  in.Profiles[3].Outbound["settings"]["servers"][0]["password"] = "line\nbreak \"quoted\" \\ \u0001";
  for (bool tun : {false, true}) {
    in.TUN = tun;
    auto b = Build(in);
    ASSERT_TRUE(b.ok());
    Json cfg = Json::parse(b->JSON);
    // Writing the parsed document again must give the same text byte for byte. This pins
    // indentation and escaping, which a comparison of parsed values would not notice.
    EXPECT_EQ(b->JSON, DumpIndented(cfg));
    const Json& obs = cfg["outbounds"];
    EXPECT_EQ(obs[2], Json::parse(R"({"tag":"h-00"})"));
    EXPECT_EQ(obs[3], Json::parse(R"({"protocol":"freedom","tag":"h-01"})"));
    EXPECT_EQ(obs[4], Json::parse(R"({"tag":"h-02"})"));
    Json want = in.Profiles[3].Outbound;
    want["tag"] = "h-03";
    EXPECT_EQ(obs[5], want);
    // "block", "direct" and four profiles make six; the tunnel adds "dns-out" at the end.
    EXPECT_EQ(obs.size(), tun ? 7u : 6u);
  }
}

// Outbounds are stored as compact text and indented into the configuration: texts holding brackets,
// commas, colons and quotes, empty containers, and a "tag" below the top level must come out as the
// indented writer writes them, with the tag added only at the top.
TEST(EngineConfig, StoredOutboundTextsIndentLikeTheirValues) {
  BuildInput in;
  const char* const outbounds[] = {
      R"({"protocol":"freedom","settings":{"note":"a,b:{[\"]}\\","tag":"inner"},"e":{},"l":[[],{},[1]]})",
      R"({"settings":{"servers":[{"tag":"x"}]},"tag":"top"})",
      R"({"k":"\"tag\"","v":"tag"})",
  };
  for (const char* o : outbounds) {
    // The ID is made from the list's size so that each profile has its own. Tags are keyed by ID,
    // and equal IDs would share one entry.
    Profile p = shadowsocks("c" + std::to_string(in.Profiles.size()) + "00000000");
    p.Outbound = Json::parse(o);
    in.Profiles.push_back(p);
  }
  auto b = Build(in);
  ASSERT_TRUE(b.ok());
  Json cfg = Json::parse(b->JSON);
  EXPECT_EQ(b->JSON, DumpIndented(cfg));
  for (size_t i = 0; i < in.Profiles.size(); ++i) {
    Json want = Json::parse(outbounds[i]);
    // Assigning through the key replaces an existing top-level "tag" and leaves nested ones alone:
    // the second outbound goes from "top" to "h-01" while its server keeps "x".
    want["tag"] = fmt::format("h-{:02d}", i);
    EXPECT_EQ(cfg["outbounds"][2 + i], want) << outbounds[i];
  }
}

// An outbound to a named server gets its resolving strategy written into its stored text where a
// value edit would put it (the end of streamSettings, or a new streamSettings before the tag), in
// any shape; one that brings a sockopt, or an odd streamSettings, is edited as a value.
TEST(EngineConfig, OwnResolvingWrittenLikeAValueEdit) {
  const char* const outbounds[] = {
      R"({"protocol":"vless"})",
      R"({})",
      R"({"protocol":"vless","streamSettings":{}})",
      R"({"streamSettings":{"network":"ws","wsSettings":{"path":"/a}{\"sockopt\":","headers":{"Host":"x"}}},"z":1})",
      R"({"streamSettings":{"sockopt":{"mark":5}}})",
      R"({"streamSettings":{"sockopt":{"domainStrategy":"UseIPv6"}}})",
      R"({"streamSettings":null,"settings":{"streamSettings":{}}})",
      R"({"settings":{"sockopt":{}},"tag":"top"})",
  };
  BuildInput in = tunInput(settings("all", {}, false));
  in.Profiles.clear();
  for (const char* o : outbounds) {
    Profile p = shadowsocks("c" + std::to_string(in.Profiles.size()) + "00000000");
    // The name is what triggers the edit: the factory's address would leave the outbounds without
    // a strategy. Build reads Host, so the outbounds themselves need not mention it.
    p.Host = "Named.Example";
    p.Outbound = Json::parse(o);
    in.Profiles.push_back(p);
  }
  auto b = Build(in);
  ASSERT_TRUE(b.ok()) << b.error().text();
  Json cfg = Json::parse(b->JSON);
  EXPECT_EQ(b->JSON, DumpIndented(cfg));
  for (size_t i = 0; i < in.Profiles.size(); ++i) {
    Json want = Json::parse(outbounds[i]);
    // Reading a missing key through operator[] adds it as null, so a missing streamSettings and a
    // null one meet at the next line and both become an object. The sockopt below is treated the
    // same way.
    Json& stream = want["streamSettings"];
    if (!stream.is_object()) stream = Json::object();
    Json& sockopt = stream["sockopt"];
    if (!sockopt.is_object()) sockopt = Json::object();
    // A strategy the outbound brings stays, so the sixth outbound keeps "UseIPv6", while the fifth
    // keeps its mark and gains "UseIPv4v6" beside it.
    if (!sockopt.contains("domainStrategy")) sockopt["domainStrategy"] = "UseIPv4v6";
    // Set after streamSettings, because key order is part of this comparison: a new tag has to
    // follow a newly added streamSettings.
    want["tag"] = fmt::format("h-{:02d}", i);
    // Compact text: the same keys in the same order.
    EXPECT_EQ(Dump(cfg["outbounds"][2 + i]), Dump(want)) << outbounds[i];
  }
}

TEST(EngineConfig, ManyProfilesKeepCounting) {
  BuildInput in;
  // The number is padded to two digits but not cut, so the hundredth profile and later ones get
  // three: index 99 is h-99 and index 119 is h-119.
  for (int i = 0; i < 120; ++i) in.Profiles.push_back(shadowsocks(fmt::format("{:010d}", i)));
  in.Settings = DefaultSettings();
  Built b;
  build(in, &b);
  EXPECT_EQ(b.Tags["0000000000"], "h-00");
  EXPECT_EQ(b.Tags["0000000099"], "h-99");
  EXPECT_EQ(b.Tags["0000000119"], "h-119");
}

TEST(EngineConfig, Choice) {
  // The tags in order are x-00, h-00, h-01 and h-02. The exit profile is VLESS too and stands
  // first, so the automatic cases also show that being an exit counts before the protocol: they
  // choose v000000000 at the end of the list.
  const std::vector<Profile> mixed = {vless("e000000000", "reality", 9443), shadowsocks("s000000000"),
                                      hysteria("y000000000"), vless("v000000000", "tls")};
  struct Case {
    const char* name;
    std::vector<Profile> profiles;
    std::string selected, pick;
    std::string wantID, wantTag;
  };
  const Case cases[] = {
      {"selected wins over pick", mixed, "s000000000", "v000000000", "s000000000", "h-00"},
      {"auto uses the pick", mixed, "auto", "y000000000", "y000000000", "h-01"},
      {"a vanished selection falls back to the pick", mixed, "dead000000", "y000000000", "y000000000", "h-01"},
      {"no pick: the best candidate, VLESS first", mixed, "auto", "", "v000000000", "h-02"},
      {"an unknown pick counts as none", mixed, "auto", "gone000000", "v000000000", "h-02"},
      {"a selected exit profile is used", mixed, "e000000000", "", "e000000000", "x-00"},
      {"only exit profiles: the first one",
       {vless("e000000000", "tls", 9443), vless("e100000000", "tls", 9543)},
       "auto",
       "",
       "e000000000",
       "x-00"},
  };
  for (const Case& c : cases) {
    BuildInput in;
    in.Profiles = c.profiles;
    in.Settings = DefaultSettings();
    in.Settings.Selected = c.selected;
    in.Pick = c.pick;
    in.TUN = true;
    Built b;
    Json cfg = build(in, &b);
    EXPECT_EQ(b.PickID, c.wantID) << c.name;
    EXPECT_EQ(b.Target, c.wantTag) << c.name;
    // Both the catch-all and the engine's own DNS queries go to the target.
    EXPECT_EQ(cfg["routing"]["rules"].back()["outboundTag"], c.wantTag) << c.name;
    // Rule 2 is the "dns-query" one, after the port 53 rule and the local networks. Both it and
    // the last rule must follow the choice, or the engine's DNS queries would leave through
    // another server than the traffic.
    EXPECT_EQ(cfg["routing"]["rules"][2]["outboundTag"], c.wantTag) << c.name;
  }
}

// A profile the engine would refuse gets no tag and no outbound, and is never the target; the others
// are numbered as if it were not there.
TEST(EngineConfig, UnusableProfilesStayOut) {
  // Takes the profile by value and marks the copy. Any text in Unusable is enough to keep a
  // profile out; this wording is not examined.
  auto refused = [](Profile p) {
    p.Unusable = "открытый ключ REALITY неверен";
    return p;
  };
  // Refused and usable profiles alternate, so a number wasted on a refused one would show: the
  // usable ones must be h-00 and h-01 with no gap.
  const std::vector<Profile> list = {refused(vless("r000000000", "reality")), shadowsocks("s000000000"),
                                     refused(vless("e000000000", "reality", 9443)), vless("v000000000", "tls")};
  struct Case {
    const char* name;
    std::string selected, pick;
    std::string wantID;
  };
  const Case cases[] = {
      {"auto passes over it", "auto", "", "v000000000"},
      {"a selected one falls back like a vanished ID", "r000000000", "s000000000", "s000000000"},
      {"so does a pick", "auto", "r000000000", "v000000000"},
  };
  for (const Case& c : cases) {
    for (bool tun : {false, true}) {
      BuildInput in;
      in.Profiles = list;
      in.Settings = DefaultSettings();
      in.Settings.Selected = c.selected;
      in.Pick = c.pick;
      in.TUN = tun;
      Built b;
      Json cfg = build(in, &b);
      EXPECT_EQ(b.Tags, (std::map<std::string, std::string>{{"s000000000", "h-00"}, {"v000000000", "h-01"}})) << c.name;
      EXPECT_EQ(b.PickID, c.wantID) << c.name;
      std::vector<std::string> want = {"block", "direct", "h-00", "h-01"};
      if (tun) want.push_back("dns-out");
      EXPECT_EQ(tagsOf(cfg["outbounds"]), want) << c.name;
      // Of these profiles the refused ones alone use REALITY, so their server name anywhere in the
      // text would mean that some part of them was written.
      EXPECT_EQ(b.JSON.find("r.example"), std::string::npos) << c.name;
    }
  }
  BuildInput none;
  none.Profiles = {list[0], list[2]};
  none.Settings = DefaultSettings();
  auto b = Build(none);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "нет профилей, которые примет ядро");
}

// With no presets and no Russian rules just the fixed frame is left: DNS caught on the tunnel,
// local networks direct, the engine's own queries and the rest to the target. No domain needs
// local resolving and both servers are addresses, so the DNS section has two entries and no third.
TEST(EngineConfig, MinimalRules) {
  BuildInput in = tunInput(settings("all", {}, false));
  Json cfg = build(in);
  EXPECT_THAT(ruleLines(cfg), ElementsAre("inboundTag=tun port=53 -> dns-out", "ip -> direct",
                                          "inboundTag=dns-query -> h-01", "network=tcp,udp -> h-01"));
  EXPECT_EQ(cfg["routing"]["rules"][1]["ip"], Json(LocalNets()));
  EXPECT_EQ(cfg["dns"]["servers"], Json::parse(R"(["https://1.1.1.1/dns-query","https://8.8.8.8/dns-query"])"));
  EXPECT_THAT(tagsOf(cfg["outbounds"]), ElementsAre("block", "direct", "h-00", "h-01", "dns-out"));
}

// Three conditions must hold together: the setting, the geo files and mode "all". Without the
// files the rules have to go, because they refer to lists kept there.
TEST(EngineConfig, RussianRulesNeedGeo) {
  struct Case {
    bool ru, geo;
    std::string mode;
    bool want;
  };
  const Case cases[] = {
      {true, true, "all", true},
      {true, false, "all", false},
      {false, true, "all", false},
      {true, true, "only", false},
  };
  for (const Case& c : cases) {
    BuildInput in = tunInput(settings(c.mode, {}, c.ru));
    in.Geo = c.geo;
    Json cfg = build(in);
    std::string dump = Dump(cfg);
    // The first "ip" rule to "direct" is the local networks, so the Russian one is looked for as
    // the second. The null check has to come first, since the next operand dereferences the
    // result.
    bool rules = findRule(cfg, "ip", "direct", 1) != nullptr &&
                 (*findRule(cfg, "ip", "direct", 1))["ip"] == Json::array({"geoip:ru"});
    EXPECT_EQ(rules, c.want) << c.ru << c.geo << c.mode;
    EXPECT_EQ(dump.find("category-ru") != std::string::npos, c.want) << c.ru << c.geo << c.mode;
    // Mode "only" is left out because Steam's domains go direct there and bring a third name
    // server of their own, whatever the Russian setting says.
    if (c.mode == "all") {
      EXPECT_EQ(cfg["dns"]["servers"].size(), c.want ? 3u : 2u);
    }
    if (c.want) {
      EXPECT_EQ(cfg["dns"]["servers"][2]["domains"], Json(RuDomains()));
      auto lines = ruleLines(cfg);
      EXPECT_THAT(std::vector<std::string>(lines.end() - 3, lines.end()),
                  ElementsAre("domain -> direct", "ip -> direct", "network=tcp,udp -> h-01"));
    }
  }
}

// In mode "only" the chosen programs and domains enter the tunnel and the rest stays out, so
// "direct" leads the outbounds: the engine sends traffic that no rule matches to the first one.
// Valve's rules come before the chosen ones.
TEST(EngineConfig, OnlyMode) {
  Settings s = settings("only", {"telegram"});
  // Added after settings() has normalised, so the forward slashes expected below come from Build's
  // own pass. "Telegram" is also a process of the preset and must appear once.
  s.Apps = {"C:\\Apps\\Browser.exe", "Telegram"};
  BuildInput in = tunInput(s);
  in.Geo = true;
  in.ValveCIDRs = PrefixStrings(ValveNets({}));
  Json cfg = build(in);
  EXPECT_THAT(tagsOf(cfg["outbounds"]), ElementsAre("direct", "block", "h-00", "h-01", "dns-out"));
  EXPECT_THAT(ruleLines(cfg),
              ElementsAre("inboundTag=tun port=53 -> dns-out", "ip -> direct", "inboundTag=dns-query -> h-01",
                          "process -> direct", "domain -> direct", "ip -> direct", "process -> h-01", "domain -> h-01",
                          "network=tcp,udp -> direct"));
  // Programs first, then preset processes, repeats dropped.
  EXPECT_EQ(findRule(cfg, "process", "h-01")->at("process"), Json::parse(R"(["C:/Apps/Browser.exe","Telegram"])"));
  // Steam is not chosen, so every Valve program goes around the tunnel.
  EXPECT_EQ(findRule(cfg, "process", "direct")->at("process").size(), 9u);
  // Russian sites change nothing in this mode; only the Steam domains resolve locally.
  EXPECT_EQ(Dump(cfg).find("geoip:ru"), std::string::npos);
  EXPECT_EQ(cfg["dns"]["servers"][2]["domains"], Json(PresetByID("steam").first.Domains));
}

// Presets mean opposite things in the two modes: in "all" they are exceptions that go direct, in
// "only" they are what enters the tunnel. Choosing Steam therefore sends Valve direct in the first
// mode and through the tunnel in the second, where the relay networks are ignored.
TEST(EngineConfig, ValveRules) {
  const std::vector<std::string> fixed = {"inboundTag=tun port=53 -> dns-out", "ip -> direct",
                                          "inboundTag=dns-query -> h-01"};
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::string> presets;
    std::vector<std::string> cidrs;
    std::vector<std::string> wantAfterFixed;
  };
  const Case cases[] = {
      {"all with steam",
       "all",
       {"steam"},
       {"203.0.113.7/32"},
       {"process -> direct", "domain -> direct", "ip -> direct", "process -> direct", "domain -> direct",
        "network=tcp,udp -> h-01"}},
      {"no relay networks, no ip rule",
       "all",
       {"steam"},
       {},
       {"process -> direct", "domain -> direct", "process -> direct", "domain -> direct", "network=tcp,udp -> h-01"}},
      {"valve through the tunnel: networks ignored",
       "all",
       {"discord"},
       {"203.0.113.7/32"},
       {"process -> direct", "domain -> direct", "network=tcp,udp -> h-01"}},
      {"only with steam chosen",
       "only",
       {"steam"},
       {"203.0.113.7/32"},
       {"process -> h-01", "domain -> h-01", "network=tcp,udp -> direct"}},
      {"only without presets: valve goes direct",
       "only",
       {},
       {"203.0.113.7/32"},
       {"process -> direct", "domain -> direct", "ip -> direct", "network=tcp,udp -> direct"}},
  };
  for (const Case& c : cases) {
    BuildInput in = tunInput(settings(c.mode, c.presets, false));
    in.ValveCIDRs = c.cidrs;
    Json cfg = build(in);
    std::vector<std::string> want = fixed;
    want.insert(want.end(), c.wantAfterFixed.begin(), c.wantAfterFixed.end());
    EXPECT_EQ(ruleLines(cfg), want) << c.name;
    const Json& rules = cfg["routing"]["rules"];
    // Build takes its input as const, so this flag is the one settings() left. Positions follow
    // from the three fixed rules: 3 is Valve's process rule, 4 its domains and 5 its networks,
    // which exist only when some were given.
    if (in.Settings.ValveDirect) {
      EXPECT_EQ(rules[4]["domain"], Json(PresetByID("steam").first.Domains)) << c.name;
      if (!c.cidrs.empty()) {
        EXPECT_EQ(rules[5]["ip"], Json(c.cidrs)) << c.name;
      }
    }
  }
}

// Steam's domains are wanted twice, as Valve's and as a preset's, but the name server must list
// them once and keep the order of first appearance.
TEST(EngineConfig, DNSDomainsWithoutRepeats) {
  Settings s = settings("all", {"steam", "discord"});
  BuildInput in = tunInput(s);
  in.Geo = true;
  Json cfg = build(in);
  std::vector<std::string> want = PresetRules(s).Domains;  // steam's, then discord's
  want.insert(want.end(), RuDomains().begin(), RuDomains().end());
  EXPECT_EQ(cfg["dns"]["servers"][2]["domains"], Json(want));
  // Keeps other names off this resolver: it is asked for the listed domains and is not a fallback
  // for the rest, whose queries belong in the tunnel.
  EXPECT_EQ(cfg["dns"]["servers"][2]["skipFallback"], true);
  // Not the system's resolver: the engine's sockets are bound to the physical link, and the system
  // may resolve through the tunnel, that is through the engine again.
  EXPECT_EQ(cfg["dns"]["servers"][2]["address"], "tcp+local://77.88.8.8");
  // Address, domains and skipFallback, and nothing more.
  EXPECT_EQ(cfg["dns"]["servers"][2].size(), 3u);
}

// The servers' own names are resolved outside the tunnel, by an address the engine's sockets on the
// physical link can reach: the tunnel needs those names before it carries anything.
TEST(EngineConfig, ServerNamesResolveOutsideTheTunnel) {
  Profile named = vless("cccccccccc", "tls");
  // Upper case and the trailing dot are there to be normalised away. `twice` below has the same
  // name in plain form, so the two must give the single entry "full:vpn.example".
  named.Host = "VPN.Example.";
  Profile v6 = shadowsocks("dddddddddd");
  v6.Host = "2001:db8::7";
  Profile bracketed = shadowsocks("eeeeeeeeee");
  bracketed.Host = "[2001:db8::8]";
  Profile refused = shadowsocks("ffffffffff");
  refused.Host = "refused.example";
  refused.Unusable = "неизвестный шифр";
  Profile twice = hysteria("gggggggggg");
  twice.Host = "vpn.example";

  BuildInput in = tunInput(settings("all", {}, false));
  // The new tags are h-02 for `named`, h-03 and h-04 for the two IPv6 addresses and h-05 for
  // `twice`; the refused profile takes no number and its name must not be resolved either.
  in.Profiles.insert(in.Profiles.end(), {named, v6, bracketed, refused, twice});
  Json cfg = build(in);
  const Json& servers = cfg["dns"]["servers"];
  ASSERT_EQ(servers.size(), 3u) << servers.dump();
  EXPECT_EQ(servers[0], "https://1.1.1.1/dns-query");
  EXPECT_EQ(servers[2],
            Json({{"address", "tcp+local://77.88.8.8"}, {"domains", {"full:vpn.example"}}, {"skipFallback", true}}));
  // No rule is added: a "local" name server is dialled by the engine itself, never routed.
  EXPECT_EQ(ruleLines(cfg), ruleLines(build(tunInput(settings("all", {}, false)))));
  // The outbounds to named servers resolve them with the engine's DNS, not the system's; a strategy
  // the outbound has stays, and addresses need none.
  for (const Json& o : cfg["outbounds"]) {
    std::string tag = o.value("tag", "");
    const bool byName = tag == "h-02" || tag == "h-05";  // named, twice
    // Outbounds such as "direct" or Shadowsocks may have no streamSettings, so its presence is
    // checked first; a missing sockopt becomes a null value that the next check counts as no
    // strategy.
    Json sockopt = o.contains("streamSettings") ? o["streamSettings"].value("sockopt", Json()) : Json();
    EXPECT_EQ(sockopt.is_object() && sockopt.contains("domainStrategy"), byName) << o.dump();
    if (byName) {
      EXPECT_EQ(sockopt["domainStrategy"], "UseIPv4v6") << tag;
    }
  }
  Profile own = named;
  own.ID = "hhhhhhhhhh";
  own.Outbound["streamSettings"]["sockopt"] = {{"domainStrategy", "UseIPv6"}, {"tcpFastOpen", true}};
  BuildInput withOwn = tunInput(settings("all", {}, false));
  withOwn.Profiles.push_back(own);
  Json ownCfg = build(withOwn);
  EXPECT_EQ(ownCfg["outbounds"][4]["streamSettings"]["sockopt"],
            Json({{"domainStrategy", "UseIPv6"}, {"tcpFastOpen", true}}));
  // A measuring engine resolves as it always did.
  withOwn.TUN = false;
  // The named profile without a sockopt replaces the tuned one, so a sockopt in the result could
  // come from Build alone.
  withOwn.Profiles.back() = named;
  EXPECT_FALSE(build(withOwn)["outbounds"][4]["streamSettings"].contains("sockopt"));

  // The direct domains and the server names share the one resolver, presets' domains first.
  in.Settings = settings("all", {"telegram"}, false);
  std::vector<std::string> want = PresetRules(in.Settings).Domains;
  want.push_back("full:vpn.example");
  EXPECT_EQ(build(in)["dns"]["servers"][2]["domains"], Json(want));

  // An IPv6 resolver is written in brackets; anything but an address is refused, a name above all,
  // which the engine would have to resolve first.
  in.DirectDNS = "2a02:6b8::feed:ff";
  EXPECT_EQ(build(in)["dns"]["servers"][2]["address"], "tcp+local://[2a02:6b8::feed:ff]");
  // Build writes the scheme itself and wants the bare address, so one with a port or with a scheme
  // already in front is refused as well as a name or an empty string.
  for (const char* bad : {"localhost", "dns.yandex.ru", "", "77.88.8.8:53", "tcp+local://77.88.8.8"}) {
    in.DirectDNS = bad;
    auto b = Build(in);
    EXPECT_FALSE(b.ok()) << bad;
    if (!b.ok()) {
      EXPECT_THAT(b.error().text(), HasSubstr("не IP-адрес")) << bad;
    }
  }
  // A measuring engine has no DNS section and needs no resolver.
  in.TUN = false;
  // DirectDNS still holds the last refused value, so success shows that the check applies to a
  // tunnel and not to each build.
  EXPECT_TRUE(Build(in).ok());
}

// Process rules in the forms the engine matches on the system it runs on.
TEST(EngineConfig, ProcessEntriesPerSystem) {
  // "//server/share/app.exe" begins with a slash like a Linux path but is a Windows network share,
  // so it must go on Linux, while "/home/u/game.exe" stays in spite of its extension.
  const std::vector<std::string> keys = {"Telegram",         "C:/Games/X/Game.EXE",    "D:/Tools/", "/opt/discord/",
                                         "/home/u/game.exe", "//server/share/app.exe", "self/",     "xray/",
                                         "firefox-esr"};
  EXPECT_EQ(ProcessEntries(keys, false),
            (std::vector<std::string>{"Telegram", "C:/Games/X/Game.EXE", "D:/Tools/", "/opt/discord/",
                                      "/home/u/game.exe", "//server/share/app.exe", "firefox-esr"}));
  EXPECT_EQ(ProcessEntries(keys, true),
            (std::vector<std::string>{"Telegram", "/opt/discord/", "/home/u/game.exe", "firefox-esr"}));

  // In the configuration: the user's programs and the presets' names, for both modes.
  for (const std::string mode : {"all", "only"}) {
    Settings s = settings(mode, {"telegram"});
    s.Apps = {"C:\\Games\\Game.exe", "D:\\Tools\\", "/opt/tg/", "xray/"};
    Normalize(s);
    BuildInput in = tunInput(s);
    in.LinuxProcs = true;
    Json cfg = build(in);
    // The chosen programs go direct in "all" and to the target in "only". The pointer refers into
    // `cfg` and is void once `cfg` is rebuilt below.
    const Json* r = findRule(cfg, "process", mode == "all" ? "direct" : "h-01");
    ASSERT_NE(r, nullptr) << mode;
    EXPECT_EQ((*r)["process"], Json({"/opt/tg/", "Telegram"})) << mode;
    // Nothing left to match: no rule at all.
    s.Apps = {"C:/Games/Game.exe"};
    // The presets must be emptied too: their entries are plain names, which stay on Linux and
    // would keep the rule alive.
    s.Presets = {};
    Normalize(s);
    in = tunInput(s);
    in.LinuxProcs = true;
    cfg = build(in);
    // An empty process list must remove the rule rather than leave one without entries. In "only"
    // Valve's process rule to "direct" is a separate matter, so the search is for the target's
    // rule.
    EXPECT_EQ(findRule(cfg, "process", mode == "all" ? "direct" : "h-01"), nullptr) << mode;
  }
}

TEST(EngineConfig, AdapterFlags) {
  struct Case {
    bool ipv6, guard;
    Json gateway, routes;
    const char* strategy;
  };
  // The order of the cases matters: the first one fills `plain`, with which the guarded case and
  // the check after the loop compare. A single string in braces is a one-element array here, as
  // the configuration has it.
  const Case cases[] = {
      {false, false, {"172.19.0.1/30"}, {"0.0.0.0/0"}, "UseIPv4"},
      {true, false, {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}, {"0.0.0.0/0", "::/0"}, "UseIP"},
      {false, true, {"172.19.0.1/30"}, {"0.0.0.0/0"}, "UseIPv4"},
  };
  Json plain;
  for (const Case& c : cases) {
    Settings s = settings("all", {});
    s.DNSGuard = c.guard;
    BuildInput in = tunInput(s);
    in.IPv6 = c.ipv6;
    Json cfg = build(in);
    Json st = cfg["inbounds"][0]["settings"];
    EXPECT_EQ(st["gateway"], c.gateway);
    EXPECT_EQ(st["autoSystemRoutingTable"], c.routes);
    EXPECT_EQ(cfg["dns"]["queryStrategy"], c.strategy);
    if (!c.ipv6 && !c.guard) plain = st;
    // The engine has no leak-blocking key; the guard is the service's and changes no adapter setting.
    EXPECT_FALSE(st.contains("autoSystemWfpBlockLeak"));
    if (c.guard) {
      EXPECT_EQ(st, plain);
    }
  }
  // Where the service owns the tunnel's routes the engine is not asked for any; nothing else changes.
  BuildInput in = tunInput(settings("all", {}));
  // Two owners would add the same routes twice, so the key has to be absent altogether, not merely
  // empty.
  in.EngineRoutes = false;
  Json st = build(in)["inbounds"][0]["settings"];
  EXPECT_FALSE(st.contains("autoSystemRoutingTable"));
  plain.erase("autoSystemRoutingTable");
  EXPECT_EQ(st, plain);
}

// The guard knows the engine's sockets by the group the engine runs under, which every socket has;
// a mark would be missing on its DNS client's sockets. So the guard changes nothing in the
// configuration, in any mode, with or without the adapter; a mark an outbound brings stays its own.
TEST(EngineConfig, GuardChangesNothing) {
  Profile tuned = vless("cccccccccc", "tls");
  tuned.Outbound["streamSettings"]["sockopt"] = {{"tcpFastOpen", true}, {"mark", 5}};
  Profile odd = shadowsocks("dddddddddd");
  // A null streamSettings is the awkward case: code that wrote a mark into each outbound would
  // have to turn it into an object, and the texts compared below would differ.
  odd.Outbound["streamSettings"] = nullptr;
  for (bool tun : {true, false}) {
    for (const std::string mode : {"all", "only"}) {
      Settings s = settings(mode, {"telegram"});
      BuildInput in = tunInput(s);
      in.Profiles.push_back(tuned);
      in.Profiles.push_back(odd);
      in.Profiles.push_back(hysteria("eeeeeeeeee"));
      in.TUN = tun;
      Built plain, guarded;
      build(in, &plain);
      // The flag is switched on the same input between the two builds, so it is the one difference
      // between them.
      in.Settings.DNSGuard = true;
      Json cfg = build(in, &guarded);
      SCOPED_TRACE(mode + (tun ? " tun" : " measuring"));
      EXPECT_EQ(guarded.JSON, plain.JSON);
      // "direct" comes first just for a tunnel in mode "only"; a measuring engine keeps "block"
      // first in both modes. Index 1 is therefore "block" in that one case and "direct" in the
      // others.
      EXPECT_EQ(cfg["outbounds"][in.TUN && mode == "only" ? 0 : 1]["tag"], "direct");
      EXPECT_FALSE(cfg["outbounds"][1].contains("streamSettings"));
      // Index 4 is the `tuned` profile, after "block", "direct" and the two of tunInput.
      EXPECT_EQ(cfg["outbounds"][4]["streamSettings"]["sockopt"]["mark"], 5);
    }
  }
}

// Settings that would give a tunnel many rules are set on purpose, along with geo files and Valve
// networks: without TUN none of them may leave a trace, and the mode may not change the order of
// the outbounds.
TEST(EngineConfig, MeasuringEngine) {
  for (const std::string mode : {"all", "only"}) {
    BuildInput in = tunInput(settings(mode, {"steam", "telegram"}));
    in.TUN = false;
    in.ValveCIDRs = {"203.0.113.7/32"};
    in.Geo = true;
    Json cfg = build(in);
    EXPECT_FALSE(cfg.contains("inbounds"));
    EXPECT_FALSE(cfg.contains("dns"));
    // `cfg` is not const, so a missing key reads as null here, and the check holds whether the
    // rules were left out or written as null.
    EXPECT_TRUE(cfg["routing"]["rules"].is_null());
    EXPECT_THAT(tagsOf(cfg["outbounds"]), ElementsAre("block", "direct", "h-00", "h-01"));
  }
}

// Every profile, "direct" and the empty tag get a loopback SOCKS5 inbound with the instance's login,
// and what enters one leaves through its outbound before any other rule is asked.
TEST(EngineConfig, DialInbounds) {
  for (bool tun : {true, false}) {
    for (const std::string mode : {"all", "only"}) {
      SCOPED_TRACE(mode + (tun ? " tun" : " measuring"));
      BuildInput in = tunInput(settings(mode, {"telegram"}));
      in.Profiles.push_back(vless("cccccccccc", "tls", 9443));
      in.TUN = tun;
      // Built before the ports are set, so it has no dial inbounds and serves as the reference for
      // everything they must leave unchanged.
      Json plain = build(in);
      // After the third profile is added, so that it gets a port as well: 31000 for the empty tag,
      // 31001 for "direct", then 31002 to 31004 for the profiles.
      in.Dial = dialKeys(in, 31000);
      Built b;
      Json cfg = build(in, &b);

      // The order in which ports are handed out. It follows the profile list, so the exit profile
      // comes last because it was added last.
      const std::vector<std::string> outs = {"", "direct", "h-00", "h-01", "x-00"};
      ASSERT_EQ(b.Dials.size(), outs.size());
      const Json& inbounds = cfg["inbounds"];
      // A tunnel's own inbound stays at index 0 and the dial inbounds follow it, which is why the
      // index below is shifted by one.
      ASSERT_EQ(inbounds.size(), outs.size() + (tun ? 1 : 0));
      if (tun) {
        EXPECT_EQ(inbounds[0], plain["inbounds"][0]);
      }
      std::set<uint16_t> ports;
      for (size_t i = 0; i < outs.size(); ++i) {
        const Json& d = inbounds[i + (tun ? 1 : 0)];
        const DialInbound& want = b.Dials.at(outs[i]);
        EXPECT_EQ(d["tag"], want.Tag);
        EXPECT_EQ(d["port"], want.Port);
        EXPECT_EQ(d, DialInboundJson(want.Tag, want.Port, in.Dial.User, in.Dial.Pass));
        EXPECT_EQ(d["listen"], "127.0.0.1");
        EXPECT_EQ(d["settings"]["auth"], "password");
        ports.insert(want.Port);
      }
      // The set drops repeats, so its size shows that no two inbounds share a port.
      EXPECT_EQ(ports.size(), outs.size());
      EXPECT_EQ(b.Dials.at("").Port, 31000);
      EXPECT_EQ(b.Dials.at("direct").Port, 31001);

      // The dial rules lead, one per forced outbound; the rest is the configuration without dials.
      const Json& rules = cfg["routing"]["rules"];
      ASSERT_TRUE(rules.is_array());
      // Starts at 1 because the empty tag has no rule of its own: what enters there falls through
      // to the engine's ordinary rules. Five inbounds thus give four leading rules.
      for (size_t i = 1; i < outs.size(); ++i) {
        EXPECT_EQ(rules[i - 1], DialRule(b.Dials.at(outs[i]).Tag, outs[i]));
      }
      Json rest = Json::array();
      for (size_t i = outs.size() - 1; i < rules.size(); ++i) rest.push_back(rules[i]);
      if (tun) {
        EXPECT_EQ(rest, plain["routing"]["rules"]);
      } else {
        EXPECT_TRUE(rest.empty());
        EXPECT_TRUE(plain["routing"]["rules"].is_null());
        // Asked with contains, because cfg["dns"] would add the key and spoil the comparison of
        // the text at the end.
        EXPECT_FALSE(cfg.contains("dns"));
      }
      EXPECT_EQ(cfg["outbounds"], plain["outbounds"]);
      EXPECT_EQ(b.JSON, DumpIndented(cfg));
    }
  }
}

TEST(EngineConfig, DialPortsMustCoverEveryInbound) {
  BuildInput in = tunInput(DefaultSettings());
  in.Dial = dialKeys(in);
  // Two profiles need four ports. One short must fail the whole build with both numbers in the
  // message, instead of leaving a profile without its inbound.
  in.Dial.Ports.pop_back();
  auto b = Build(in);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "для входов ядра дано портов: 3, нужно: 4");
}

TEST(EngineConfig, SettingsAreNormalisedFirst) {
  Settings raw;  // a zero record: unknown mode, revision 0
  raw.Mode = "move";
  // "Game.EXE" loses its extension, the empty entry goes and "Game" is then a repeat, so one
  // "Game" is left in the expected rule.
  raw.Apps = {"Game.EXE", "", "Game"};
  raw.Presets = {"cs2"};
  BuildInput in = tunInput(raw);
  Json cfg = build(in);
  // cs2 brings steam in, so Valve goes direct in mode "all".
  EXPECT_EQ(findRule(cfg, "process", "direct")->at("process"),
            Json::parse(R"(["steam","steamwebhelper","steamservice","steamerrorreporter","GameOverlayUI","cs2"])"));
  // The second process rule to "direct" holds the user's programs and then the presets' processes.
  // The first is Valve's, which here names the programs of the chosen presets and not the longer
  // list that OnlyMode counts.
  EXPECT_EQ(
      findRule(cfg, "process", "direct", 1)->at("process"),
      Json::parse(R"(["Game","steam","steamwebhelper","steamservice","steamerrorreporter","GameOverlayUI","cs2"])"));
  EXPECT_EQ(in.Settings.Mode, "move");  // the caller's copy stays as it was
}

TEST(EngineConfig, LogAndIndent) {
  BuildInput in = tunInput(DefaultSettings());
  in.LogPath = "/tmp/x/logs/engine.log";
  auto b = Build(in);
  ASSERT_TRUE(b.ok());
  Json cfg = Json::parse(b->JSON);
  EXPECT_EQ(cfg["log"], Json::parse(R"({"loglevel":"warning","access":"none","dnsLog":false,)"
                                    R"("error":"/tmp/x/logs/engine.log"})"));
  EXPECT_EQ(b->JSON, DumpIndented(cfg));
  // Pins what a comparison of values cannot show: two blanks for each level and "loglevel" as the
  // first key.
  EXPECT_THAT(b->JSON, HasSubstr("\n  \"log\": {\n    \"loglevel\": \"warning\""));
  in.LogPath.clear();
  // No path means no key at all; an empty string would still be a setting.
  EXPECT_FALSE(build(in)["log"].contains("error"));
}

TEST(EngineConfig, TextThatIsNotUTF8) {
  // Text that is not UTF-8 is written with replacement characters rather than failing the build.
  BuildInput in = tunInput(DefaultSettings());
  // The byte 0xff cannot occur in UTF-8. It stays as it is in the profile and becomes U+FFFD, the
  // bytes EF BF BD, when the text is written.
  in.Profiles[0].Outbound["settings"]["servers"][0]["password"] = "a\xff";
  Json cfg = build(in);
  EXPECT_EQ(cfg["outbounds"][2]["settings"]["servers"][0]["password"], "a\xef\xbf\xbd");
}

// Golden configurations: the whole document, compared as a JSON value.
TEST(EngineConfig, Golden) {
  struct Case {
    const char* file;
    // A function instead of a ready value, so each case's settings sit beside its file name and
    // are made when the case runs.
    std::function<BuildInput()> input;
  };
  const Case cases[] = {
      {"config_all.json",
       [] {
         Settings s = settings("all", {"deadlock", "discord"});
         s.Apps = {"C:\\Games\\Game.exe", "Discord"};
         BuildInput in = tunInput(s);
         in.Geo = true;
         in.ValveCIDRs = {"45.121.184.0/22", "203.0.113.7/32"};
         in.LogPath = "C:/ProgramData/tervik/logs/engine.log";
         return in;
       }},
      {"config_only.json",
       [] {
         Settings s = settings("only", {"telegram"});
         s.Apps = {"D:/Tools/"};
         BuildInput in = tunInput(s);
         in.Geo = true;
         in.ValveCIDRs = {"45.121.184.0/22"};
         return in;
       }},
      {"config_measure.json",
       [] {
         BuildInput in = tunInput(DefaultSettings());
         // Put in front so that the file covers an exit profile: it becomes x-00 and the other two
         // stay h-00 and h-01, while automatic choice still passes over it.
         in.Profiles.insert(in.Profiles.begin(), vless("eeeeeeeeee", "reality", 9443));
         in.TUN = false;
         return in;
       }},
      {"config_ipv6.json",
       [] {
         BuildInput in = tunInput(settings("all", {}, false));
         in.IPv6 = true;
         // Picks the Shadowsocks profile, so this file also covers a target other than the default
         // VLESS one.
         in.Pick = "aaaaaaaaaa";
         return in;
       }},
      {"config_guard.json",
       [] {
         Settings s = settings("all", {}, false);
         s.DNSGuard = true;
         return tunInput(s);
       }},
  };
  for (const Case& c : cases) {
    BuildInput in = c.input();
    // The dial inbounds are part of each golden file, with the ports from 20000 up and the login
    // of dialKeys.
    in.Dial = dialKeys(in);
    Json got = build(in);
    // On a mismatch the whole new document is printed in the engine's layout, so it can be
    // compared with the stored file.
    EXPECT_EQ(got, readGolden(c.file)) << c.file << "\n" << DumpIndented(got);
  }
}

namespace {

std::pair<int, std::string> v2rayTest(const Json& cfg) { return tervik::core::testing::V2rayTest(cfg); }

bool haveV2ray() { return tervik::core::testing::HaveV2ray(); }

}  // namespace

// The engine accepts what we build for the profile kinds it knows.
TEST(EngineConfig, EngineAcceptsMeasuringConfig) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  BuildInput in;
  // Just kinds that v2ray knows: plain and TLS VLESS and three Shadowsocks ciphers. REALITY and
  // Hysteria are left to the golden files.
  in.Profiles = {vless("a000000000", "none"),
                 vless("b000000000", "tls"),
                 shadowsocks("c000000000", "aes-128-gcm"),
                 shadowsocks("d000000000", "aes-256-gcm"),
                 shadowsocks("e000000000", "chacha20-ietf-poly1305"),
                 vless("f000000000", "tls", 9443)};
  in.Settings = settings("all", {"steam", "discord"});
  in.TUN = false;
  in.Dial = dialKeys(in);
  auto [rc, out] = v2rayTest(build(in));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("Configuration OK"));

  // The check is not blind: a broken outbound is refused.
  Json bad = build(in);
  // Index 2 is the first VLESS profile. The JSON is altered after the build, so the refusal is the
  // engine's and not Build's.
  bad["outbounds"][2]["settings"]["vnext"][0]["users"][0]["id"] = "not-a-uuid";
  EXPECT_NE(v2rayTest(bad).first, 0);
}

// The tunnel configuration, less what this older engine cannot know (the TUN inbound and the
// process rules), is accepted too: DNS section, DNS outbound, rule order and fields.
TEST(EngineConfig, EngineAcceptsTunnelRules) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  for (const std::string mode : {"all", "only"}) {
    BuildInput in;
    in.Profiles = {vless("a000000000", "tls"), shadowsocks("b000000000")};
    in.Settings = settings(mode, {"steam", "telegram", "riot"});
    in.TUN = true;
    in.IPv6 = true;
    in.ValveCIDRs = PrefixStrings(ValveNets({"203.0.113.7"}));
    in.Dial = dialKeys(in);
    Json cfg = build(in);
    // Makes sure that the element erased next is the tunnel's inbound; were it a dial inbound, the
    // engine would still meet the kind it does not know.
    ASSERT_EQ(cfg["inbounds"][0]["protocol"], "tun");
    cfg["inbounds"].erase(0);
    Json rules = Json::array();
    for (const Json& r : cfg["routing"]["rules"]) {
      // The other rules are copied in their order, so what the engine checks is the real sequence
      // without the process rules.
      if (!r.contains("process")) rules.push_back(r);
    }
    cfg["routing"]["rules"] = rules;
    auto [rc, out] = v2rayTest(cfg);
    EXPECT_EQ(rc, 0) << mode << "\n" << out;
  }
}

// The same through the real share-link parser, as the service builds it.
TEST(EngineConfig, EngineAcceptsProfilesFromLinks) {
  if (!haveV2ray()) GTEST_SKIP() << "v2ray is not installed";
  BuildInput in;
  for (const char* link : {
           "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:443?security=tls&sni=vpn.example"
           "&alpn=h2,http/1.1#Нидерланды · VLESS",
           "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:8443?type=tcp#Нидерланды · TCP",
           "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:9443?security=tls#Германия",
           "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#Финляндия · Shadowsocks",
           "ss://chacha20-ietf-poly1305:secret@127.0.0.1:8389",
       }) {
    auto p = ParseLink(link);
    // Stops at the first link that does not parse, because the next line uses the result.
    ASSERT_TRUE(p.ok()) << link << ": " << p.error().text();
    in.Profiles.push_back(*p);
  }
  in.Settings = DefaultSettings();
  Built b;
  Json cfg = build(in, &b);
  // Five tags for five links show that none of the parsed profiles was marked unusable, which
  // would drop it silently and leave the engine less to check.
  EXPECT_EQ(b.Tags.size(), 5u);
  auto [rc, out] = v2rayTest(cfg);
  EXPECT_EQ(rc, 0) << out;
}
