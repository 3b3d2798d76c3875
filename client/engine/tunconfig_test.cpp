// The launcher stand-in's rewrite of a tunnel configuration, checked against what Debian's v2ray
// accepts.
#include "client/engine/tunconfig_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "client/core/config.h"
#include "client/net/testing/tempdir.h"
#include "client/sysnet/netns_testutil.h"

namespace tervik::engine::testing {
namespace {

using tervik::core::Json;

// Goes through ParseLink instead of filling a Profile by hand, so Build gets what a share link
// yields. Host and port are the parts that differ from one profile to the next.
core::Profile Shadowsocks(const std::string& host, int port) {
  auto p = core::ParseLink("ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@" + host + ":" + std::to_string(port) + "#x");
  EXPECT_TRUE(p.ok()) << p.error().text();
  return *p;
}

// Parses the JSON text Build returns, so the rewrite is tested on generated configurations and not
// on a hand-written sample. The presets are there to bring in rules that match processes; the test
// checks that they do.
Json Tunnel(bool ipv6, bool withPrograms) {
  core::BuildInput in;
  in.Profiles = {Shadowsocks("198.51.100.1", 8388), Shadowsocks("198.51.100.2", 8389)};
  in.Settings.Selected = "auto";
  in.Settings.Mode = "all";
  in.Settings.DNSGuard = true;
  if (withPrograms) in.Settings.Presets = {"steam", "deadlock"};
  in.TUN = true;
  in.IPv6 = ipv6;
  auto built = core::Build(in);
  EXPECT_TRUE(built.ok()) << built.error().text();
  return Json::parse(built->JSON);
}

TEST(TunRewrite, GivesAConfigurationV2rayAccepts) {
  const TunPorts ports{41000, 41001};
  for (bool ipv6 : {false, true}) {
    for (bool programs : {false, true}) {
      SCOPED_TRACE(std::string("ipv6 ") + (ipv6 ? "on" : "off") + ", programs " + (programs ? "on" : "off"));
      const Json original = Tunnel(ipv6, programs);
      auto rw = RewriteForV2ray(original, ports);
      ASSERT_TRUE(rw.ok()) << rw.error().text();
      EXPECT_TRUE(rw->hadTun);
      EXPECT_EQ(rw->dnsAddress, "172.19.0.2");
      EXPECT_EQ(rw->adapter, "tervik");
      EXPECT_EQ(rw->gateway, "172.19.0.1/30");
      // What the device gets is what the real engine would give it.
      EXPECT_EQ(rw->gateways, original["inbounds"][0]["settings"]["gateway"].get<std::vector<std::string>>());
      EXPECT_EQ(rw->mtu, 1500);
      EXPECT_EQ(rw->outboundsInterface, "auto");
      EXPECT_EQ(rw->routes, original["inbounds"][0]["settings"]
                                .value("autoSystemRoutingTable", Json::array())
                                .get<std::vector<std::string>>());
      const Json& cfg = rw->config;

      ASSERT_EQ(cfg["inbounds"].size(), 2u);
      const Json& tcp = cfg["inbounds"][0];
      EXPECT_EQ(tcp["tag"], "tun");
      EXPECT_EQ(tcp["protocol"], "dokodemo-door");
      EXPECT_EQ(tcp["port"], 41000);
      EXPECT_EQ(tcp["settings"]["followRedirect"], true);
      EXPECT_EQ(tcp["streamSettings"]["sockopt"]["tproxy"], "redirect");
      EXPECT_FALSE(tcp.contains("sniffing"));
      const Json& dns = cfg["inbounds"][1];
      EXPECT_EQ(dns["tag"], "tun-dns");
      EXPECT_EQ(dns["port"], 41001);
      EXPECT_EQ(dns["settings"]["address"], "172.19.0.2");
      EXPECT_EQ(dns["settings"]["port"], 53);

      // DNS interception stays the first rule and now names both inbounds.
      const Json& rules = cfg["routing"]["rules"];
      EXPECT_EQ(rules[0]["inboundTag"], (Json{"tun", "tun-dns"}));
      EXPECT_EQ(rules[0]["outboundTag"], "dns-out");
      size_t processRules = 0;
      for (const auto& r : original["routing"]["rules"]) processRules += r.contains("process");
      EXPECT_EQ(programs, processRules > 0);
      EXPECT_EQ(rules.size(), original["routing"]["rules"].size() - processRules);
      for (const auto& r : rules) EXPECT_FALSE(r.contains("process")) << r.dump();

      ASSERT_EQ(cfg["outbounds"].size(), original["outbounds"].size());
      for (const auto& o : cfg["outbounds"]) {
        EXPECT_EQ(o["streamSettings"]["sockopt"]["mark"], kEngineMark) << o.dump();
      }
      // What the servers got from their links is kept.
      EXPECT_EQ(cfg["outbounds"][2]["settings"], original["outbounds"][2]["settings"]);

      if (access("/usr/bin/v2ray", X_OK) != 0) continue;
      net::testing::TempDir dir;
      auto file = dir.write("config.json", core::Dump(cfg));
      auto run = tervik::sysnet::testing::Run({"/usr/bin/v2ray", "-test", "-config", file});
      EXPECT_EQ(run.status, 0) << run.out;
    }
  }
}

// Without TUN set, Build gives no inbounds, and the rewrite must not add the key. Ports 1 and 2 go
// unused, as nothing is opened here.
TEST(TunRewrite, LeavesAMeasuringConfigurationAlone) {
  core::BuildInput in;
  in.Profiles = {Shadowsocks("198.51.100.1", 8388)};
  auto built = core::Build(in);
  ASSERT_TRUE(built.ok());
  auto rw = RewriteForV2ray(Json::parse(built->JSON), TunPorts{1, 2});
  ASSERT_TRUE(rw.ok()) << rw.error().text();
  EXPECT_FALSE(rw->hadTun);
  EXPECT_FALSE(rw->config.contains("inbounds"));
}

TEST(TunRewrite, RefusesWhatItCannotCarry) {
  const Json tun = {{"tag", "tun"}, {"protocol", "tun"}, {"settings", {{"dns", {"172.19.0.2"}}}}};
  struct Case {
    const char* name;
    Json config;
  };
  const Case cases[] = {
      {"not an object", Json::array()},
      {"inbounds not a list", Json{{"inbounds", 3}}},
      {"two adapters", Json{{"inbounds", {tun, tun}}}},
      // The address lands in an nftables script: nothing but an address may get there.
      {"adapter DNS not an address",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"dns", {"1.2.3.4; flush ruleset"}}}}}}}}},
      {"adapter name not a link name", Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"name", "a b"}}}}}}}},
      {"adapter name too long",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"name", "abcdefghijklmnop"}}}}}}}},
      {"gateway without prefix",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"gateway", {"172.19.0.1"}}}}}}}}},
      {"gateway prefix too long",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"gateway", {"172.19.0.1/33"}}}}}}}}},
      {"gateway not IPv4", Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"gateway", {"fdfe::1/126"}}}}}}}}},
      {"gateway a command",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"gateway", {"172.19.0.1/30", "x; reboot"}}}}}}}}},
      {"route not a prefix",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"autoSystemRoutingTable", {"default"}}}}}}}}},
      {"route prefix too long",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"autoSystemRoutingTable", {"::/129"}}}}}}}}},
      {"settings not an object", Json{{"inbounds", {{{"protocol", "tun"}, {"settings", Json::array()}}}}}},
      {"routes not a list",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"autoSystemRoutingTable", "0.0.0.0/0"}}}}}}}},
      {"mtu too small", Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"mtu", 100}}}}}}}},
      {"mtu not a number", Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"mtu", "1500"}}}}}}}},
      {"outbound link not a link name",
       Json{{"inbounds", {{{"protocol", "tun"}, {"settings", {{"autoOutboundsInterface", "eth0 up"}}}}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RewriteForV2ray(c.config, TunPorts{1, 2}).ok()) << c.name;
  }
}

TEST(TunRewrite, ReadsTheDeviceAsTheEngineDoes) {
  const Json config = {{"inbounds",
                        {{{"protocol", "tun"},
                          {"settings",
                           {{"name", "tv9"},
                            {"mtu", 1400},
                            {"gateway", {"fdfe::1/126", "10.9.0.1/30"}},
                            {"autoSystemRoutingTable", {"0.0.0.0/1", "128.0.0.0/1", "::/1"}},
                            {"autoOutboundsInterface", "eth1"}}}}}}};
  auto rw = RewriteForV2ray(config, TunPorts{1, 2});
  ASSERT_TRUE(rw.ok()) << rw.error().text();
  EXPECT_EQ(rw->adapter, "tv9");
  EXPECT_EQ(rw->mtu, 1400);
  EXPECT_EQ(rw->gateway, "10.9.0.1/30");
  EXPECT_EQ(rw->gateways, (std::vector<std::string>{"fdfe::1/126", "10.9.0.1/30"}));
  EXPECT_EQ(rw->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1"}));
  EXPECT_EQ(rw->outboundsInterface, "eth1");

  // Without the keys: no routes and no binding, as the engine then adds none.
  auto bare = RewriteForV2ray(Json{{"inbounds", {{{"protocol", "tun"}}}}}, TunPorts{1, 2});
  ASSERT_TRUE(bare.ok()) << bare.error().text();
  EXPECT_TRUE(bare->routes.empty());
  EXPECT_TRUE(bare->outboundsInterface.empty());
}

// Every rule names the device, so traffic the kernel routes elsewhere is never taken, and the
// outgoing copy is kept apart from the one that comes back in.
TEST(TunRewrite, NftScriptTakesOnlyWhatTheDeviceCarries) {
  std::string s = NftScript("t1", "tervik", "172.19.0.2", TunPorts{5000, 5001});
  EXPECT_EQ(s.rfind("add table ip t1\ndelete table ip t1\n", 0), 0u);
  for (const char* line : {"oifname \"tervik\" ct zone set 1",
                           "iifname \"tervik\" ip daddr 172.19.0.2 udp dport 53 dnat to 127.0.0.1:5001",
                           "iifname \"tervik\" ip daddr 172.19.0.2 tcp dport 53 dnat to 127.0.0.1:5001",
                           "iifname \"tervik\" meta l4proto tcp dnat to 127.0.0.1:5000"}) {
    EXPECT_NE(s.find(line), std::string::npos) << line << "\n" << s;
  }
  EXPECT_LT(s.find("tcp dport 53 dnat"), s.find("meta l4proto tcp dnat"));
  std::istringstream lines(s);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("dnat") != std::string::npos || line.find("zone") != std::string::npos) {
      EXPECT_NE(line.find("\"tervik\""), std::string::npos) << line;
    }
  }
  EXPECT_EQ(s.find("redirect"), std::string::npos);
}

}  // namespace
}  // namespace tervik::engine::testing
