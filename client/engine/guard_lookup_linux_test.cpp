// The DNS guard against real lookups: programs resolve through the tunnel's resolver with the guard
// on and off, a program asking a resolver on the physical link is held back, and the engine,
// started as the service starts it (under its group), still resolves a server's name there. The
// lookups are getent's, with resolv.conf and nsswitch.conf bound over the system's inside the
// client namespace's own mount namespace, so no question reaches this machine's resolver. Needs root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/engine/core.h"
#include "client/engine/process.h"
#include "client/net/testing/dns.h"
#include "client/net/testing/tempdir.h"
#include "client/sysnet/dnsguard.h"
#include "client/sysnet/netns_testutil.h"

namespace tervik::engine {
namespace {

using namespace std::chrono_literals;
using sysnet::testing::NetNs;
using ::testing::HasSubstr;

constexpr const char* kTunnelDNS = "172.19.0.2";
constexpr const char* kLanDNS = "10.77.0.2";

struct Lookup {
  int code = -1;
  std::string out;
};

class GuardLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "namespaces and nftables need root";
    if (sysnet::testing::Run({"nft", "--version"}).status != 0) GTEST_SKIP() << "nft is not installed";
    std::string why;
    client_ = NetNs::Create(&why);
    if (!client_) GTEST_SKIP() << why;
    lan_ = NetNs::Create(&why);
    tunnel_ = NetNs::Create(&why);
    ASSERT_TRUE(lan_ && tunnel_) << why;
    // The physical link to a LAN resolver, and a stand-in for the tunnel adapter with the tunnel's
    // resolver behind it (the guard names the adapter; what carries it does not matter here).
    ASSERT_TRUE(client_->Veth("dg0", "dg1", "10.77.0.1/24"));
    ASSERT_TRUE(client_->Ip({"link", "set", "dg1", "netns", lan_->name()}));
    ASSERT_TRUE(lan_->Ip({"addr", "add", "10.77.0.2/24", "dev", "dg1"}));
    ASSERT_TRUE(lan_->Ip({"link", "set", "dg1", "up"}));
    ASSERT_TRUE(client_->Veth("tervik", "tv1", "172.19.0.1/30"));
    ASSERT_TRUE(client_->Ip({"link", "set", "tv1", "netns", tunnel_->name()}));
    ASSERT_TRUE(tunnel_->Ip({"addr", "add", "172.19.0.2/30", "dev", "tv1"}));
    ASSERT_TRUE(tunnel_->Ip({"link", "set", "tv1", "up"}));
    lanDNS_ = lan_->In([] {
      return std::make_unique<net::testing::DnsStandIn>(net::testing::DnsNames{{"vpn.test", {"203.0.113.9"}}}, false,
                                                        kLanDNS, 53);
    });
    tunnelDNS_ = tunnel_->In([] {
      return std::make_unique<net::testing::DnsStandIn>(net::testing::DnsNames{{"probe.test", {"198.51.100.7"}}}, false,
                                                        kTunnelDNS, 53);
    });
    // One second for an answer, one try: a held-back question fails the lookup within that bound.
    for (const char* ns : {kTunnelDNS, kLanDNS}) {
      dir_.write(std::string(ns) + ".conf", std::string("nameserver ") + ns + "\noptions timeout:1 attempts:1\n");
    }
    dir_.write("nsswitch.conf", "hosts: dns\n");
  }
  void TearDown() override {
    if (client_) client_->InVoid([] { sysnet::RemoveDNSGuard(); });
  }

  // getent hosts `name` in the client namespace with `resolver` as the system's resolver, started
  // through the engine's own spawn with `group` (0: as any program of root's).
  Lookup lookup(const std::string& name, const std::string& resolver, uint32_t group) {
    const std::string script = "mount --bind " + dir_.file(resolver + ".conf") + " /etc/resolv.conf && mount --bind " +
                               dir_.file("nsswitch.conf") + " /etc/nsswitch.conf && exec getent hosts " + name;
    SpawnOptions how;
    how.group = group;
    auto p = Process::Spawn({"/usr/sbin/ip", "netns", "exec", client_->name(), "/bin/sh", "-c", script}, "", how);
    if (!p.ok()) return {-1, p.error().text()};
    Lookup l;
    // Far above the resolver's own one-second bound, so only a hung lookup hits it.
    if ((*p)->WaitExit(20s)) l.code = (*p)->ExitCode();
    l.out = (*p)->Output(1s);
    (void)(*p)->Stop(1s);
    return l;
  }

  std::unique_ptr<NetNs> client_, lan_, tunnel_;
  std::unique_ptr<net::testing::DnsStandIn> lanDNS_, tunnelDNS_;
  net::testing::TempDir dir_;
};

TEST_F(GuardLookups, ProgramsResolveThroughTheTunnelAndTheEngineOutsideIt) {
  // Without the guard every resolver answers: the checks below can see a leak.
  Lookup l = lookup("probe.test", kTunnelDNS, 0);
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_THAT(l.out, HasSubstr("198.51.100.7"));
  l = lookup("vpn.test", kLanDNS, 0);
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_THAT(l.out, HasSubstr("203.0.113.9"));
  const int lanAsked = lanDNS_->queries();

  sysnet::GuardSpec spec;
  spec.Tunnel = "tervik";
  ASSERT_EQ(spec.Group, kEngineGroup);
  net::Error e = client_->In([&] { return sysnet::InstallDNSGuard(spec); });
  ASSERT_TRUE(e.ok()) << e.text();

  // Programs still resolve, through the tunnel's resolver.
  l = lookup("probe.test", kTunnelDNS, 0);
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_THAT(l.out, HasSubstr("198.51.100.7"));
  // A program asking the LAN resolver is held back: the question never gets there.
  l = lookup("vpn.test", kLanDNS, 0);
  EXPECT_NE(l.code, 0) << l.out;
  EXPECT_EQ(lanDNS_->queries(), lanAsked);
  // The engine, under its group, resolves the server's name on the physical link.
  l = lookup("vpn.test", kLanDNS, kEngineGroup);
  EXPECT_EQ(l.code, 0) << l.out;
  EXPECT_THAT(l.out, HasSubstr("203.0.113.9"));
  EXPECT_GT(lanDNS_->queries(), lanAsked);

  e = client_->In([] { return sysnet::RemoveDNSGuard(); });
  ASSERT_TRUE(e.ok()) << e.text();
  l = lookup("vpn.test", kLanDNS, 0);
  EXPECT_EQ(l.code, 0) << "after removal: " << l.out;
}

}  // namespace
}  // namespace tervik::engine
