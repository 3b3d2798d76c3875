/*
 * Checks the fake itself, so that other tests can rely on its answers and call list. Each test
 * builds its own FakeNetwork, calls it through the Network methods and compares the results and,
 * in exact order, the logged lines. Guard(), Installed() and Watching() leave no line, so the
 * assertions can use them without changing the expected list.
 */
#include "client/sysnet/fake_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervik::sysnet {
namespace {

using ::testing::ElementsAre;

TEST(FakeNetwork, RecordsCallsAndKeepsTheRealBypassRules) {
  FakeNetwork n;
  n.ExistingRoute("10.0.2.0/24");
  n.FailRoute("10.0.3.0/24", net::Error::New("отказ"));
  auto via = n.DefaultRoute("tervik");
  ASSERT_TRUE(via.ok());

  std::vector<Added> stored;
  auto r = n.AddBypass(*via,
                       [&](const std::vector<Added>& l) {
                         stored = l;
                         return net::Error();
                       },
                       {"10.0.1.0/24", "10.0.2.0/24", "10.0.3.0/24", "10.0.4.0/24"});
  EXPECT_EQ(r.err.text(), "маршрут 10.0.3.0/24: отказ");
  EXPECT_THAT(r.added, ElementsAre(Added{2, "10.0.1.0/24", "192.168.1.1"}, Added{2, "10.0.2.0/24", "192.168.1.1"}));
  // The last save holds just the routes that counted, without the one that failed.
  EXPECT_EQ(stored, r.added);
  // The route that was there before is not one the fake created.
  EXPECT_THAT(n.Installed(), ElementsAre(Added{2, "10.0.1.0/24", "192.168.1.1"}));

  n.RemoveBypass(r.added);
  EXPECT_TRUE(n.Installed().empty());
  EXPECT_THAT(n.Lines(),
              ElementsAre("DefaultRoute tervik", "AddBypass 2|192.168.1.1 10.0.1.0/24",
                          "AddBypass 2|192.168.1.1 10.0.2.0/24", "AddBypass 2|192.168.1.1 10.0.3.0/24",
                          "RemoveBypass 2 10.0.1.0/24 192.168.1.1", "RemoveBypass 2 10.0.2.0/24 192.168.1.1"));
}

TEST(FakeNetwork, AnswersAsSet) {
  FakeNetwork n;
  n.SetDefaultRoute(ErrNoNetwork());
  n.SetIPv6Usable(true);
  n.SetForeign({"wg0"});
  n.SetRouteFor("1.1.1.1", std::string("tervik"));
  EXPECT_TRUE(n.DefaultRoute("tervik").error().Is(ErrNoNetwork()));
  EXPECT_TRUE(n.IPv6Usable("tervik"));
  EXPECT_THAT(n.Foreign("tervik"), ElementsAre("wg0"));
  EXPECT_EQ(*n.RouteFor("1.1.1.1"), "tervik");
  EXPECT_TRUE(n.RouteFor("8.8.8.8").error().Is(ErrNoNetwork())) << "no network, no route";
  n.ClearLines();
  EXPECT_TRUE(n.Lines().empty());
}

TEST(FakeNetwork, WatchTriggersUntilStopped) {
  FakeNetwork n;
  int changes = 0;
  EXPECT_FALSE(n.TriggerChange());
  auto stop = n.Watch("tervik", [&] { changes++; });
  ASSERT_TRUE(stop.ok());
  EXPECT_TRUE(n.Watching());
  EXPECT_TRUE(n.TriggerChange());
  (*stop)();
  (*stop)();
  // The second stop call did nothing: Lines() below has a single StopWatch, and changes stays at 1
  // because the late trigger finds no watch.
  EXPECT_FALSE(n.Watching());
  EXPECT_FALSE(n.TriggerChange());
  EXPECT_EQ(changes, 1);
  EXPECT_THAT(n.Lines(), ElementsAre("Watch tervik", "StopWatch"));

  n.FailWatch(net::Error::New("нет netlink"));
  EXPECT_EQ(n.Watch("tervik", [] {}).error().text(), "нет netlink");
  EXPECT_FALSE(n.Watching());
}

// A daemon test reads the guard's state from the fake: it must follow the real guard's rules
// (refused installs leave none, a bad spec is refused).
TEST(FakeNetwork, DNSGuardLikeTheRealOne) {
  FakeNetwork n;
  EXPECT_FALSE(n.DNSGuardInPlace());
  ASSERT_TRUE(n.InstallDNSGuard({"tervik", true, kEngineGroup, ""}).ok());
  ASSERT_TRUE(n.Guard().has_value());
  EXPECT_TRUE(n.Guard()->IPv6);
  EXPECT_TRUE(n.DNSGuardInPlace());

  // Group 0 makes the spec invalid, and the refusal also takes away the guard installed just
  // before.
  EXPECT_FALSE(n.InstallDNSGuard({"tervik", false, 0, ""}).ok());
  EXPECT_FALSE(n.DNSGuardInPlace());

  // A default GuardSpec is valid: the lines below show it as tervik, ipv6=0 and group=477030. The
  // next install sends the same spec, so its failure comes from FailDNSGuard alone.
  ASSERT_TRUE(n.InstallDNSGuard({}).ok());
  n.FailDNSGuard(net::Error::New("nft не принял правила: x"));
  EXPECT_EQ(n.InstallDNSGuard({}).text(), "nft не принял правила: x");
  EXPECT_FALSE(n.Guard().has_value());
  EXPECT_TRUE(n.RemoveDNSGuard().ok());
  EXPECT_THAT(n.Lines(), ElementsAre("DNSGuardInPlace", "InstallDNSGuard tervik ipv6=1 group=477030", "DNSGuardInPlace",
                                     "InstallDNSGuard tervik ipv6=0 group=0", "DNSGuardInPlace",
                                     "InstallDNSGuard tervik ipv6=0 group=477030",
                                     "InstallDNSGuard tervik ipv6=0 group=477030", "RemoveDNSGuard"));
}

// The adapter's permit needs a guard to add to, as on Windows.
TEST(FakeNetwork, DNSGuardTunnelUpNeedsAGuard) {
  FakeNetwork n;
  // Called without a guard, with one and after its removal, so the answer is seen to follow the
  // guard both ways.
  EXPECT_FALSE(n.DNSGuardTunnelUp().ok());
  ASSERT_TRUE(n.InstallDNSGuard({"tervik", false, kEngineGroup, ""}).ok());
  EXPECT_TRUE(n.DNSGuardTunnelUp().ok());
  ASSERT_TRUE(n.RemoveDNSGuard().ok());
  EXPECT_FALSE(n.DNSGuardTunnelUp().ok());
  EXPECT_THAT(n.Lines(), ElementsAre("DNSGuardTunnelUp", "InstallDNSGuard tervik ipv6=0 group=477030",
                                     "DNSGuardTunnelUp", "RemoveDNSGuard", "DNSGuardTunnelUp"));
}

}  // namespace
}  // namespace tervik::sysnet
