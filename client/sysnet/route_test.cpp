#include "client/sysnet/route.h"

#include <net/if.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sysnet/netns_testutil.h"

namespace tervik::sysnet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::NetNs;

// Routing in a namespace of its own: two veth links with gateways 10.10.1.254 (va) and 10.10.2.254 (vc).
class RouteNs : public ::testing::Test {
 protected:
  // Both the skip and the assertions leave SetUp early, and the test body then does not run, so
  // tests may use ns_ without a null check.
  void SetUp() override {
    std::string why;
    ns_ = NetNs::Create(&why);
    if (!ns_) GTEST_SKIP() << why;
    ASSERT_TRUE(ns_->Veth("va", "vb", "10.10.1.1/24"));
    ASSERT_TRUE(ns_->Veth("vc", "vd", "10.10.2.1/24"));
  }
  // Interface indexes belong to a namespace, so the look-up has to run inside it. An unknown link
  // gives 0.
  int Index(const std::string& link) {
    return ns_->In([&] { return static_cast<int>(if_nametoindex(link.c_str())); });
  }
  // Lists IPv4 routes of the main table only; IPv6 routes do not show up here.
  std::string Routes() { return ns_->IpOut({"-4", "route", "show", "table", "main"}); }

  std::unique_ptr<NetNs> ns_;
};

TEST_F(RouteNs, CheapestDefaultRouteOnUpLink) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.2.254", "dev", "vc", "metric", "35"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "25"}));
  auto r = ns_->In([] { return DefaultRoute("tervik"); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Alias, "va");
  EXPECT_EQ(r->NextHop, "10.10.1.254");
  EXPECT_EQ(r->LUID, static_cast<uint64_t>(Index("va")));
  EXPECT_EQ(r->Index, static_cast<uint32_t>(Index("va")));

  // The peer going down leaves va without a carrier; its route stays in the table but is not used.
  // The kernel reports the lost carrier a moment later (its link watch runs deferred), so wait.
  ASSERT_TRUE(ns_->Ip({"link", "set", "vb", "down"}));
  EXPECT_TRUE(testing::Eventually([&] {
    r = ns_->In([] { return DefaultRoute("tervik"); });
    return r.ok() && r->Alias == "vc";
  })) << (r.ok() ? r->Alias : r.error().text());

  ASSERT_TRUE(ns_->Ip({"link", "set", "vc", "down"}));
  EXPECT_TRUE(testing::Eventually([&] {
    r = ns_->In([] { return DefaultRoute("tervik"); });
    return !r.ok();
  }));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNoNetwork()));
  EXPECT_EQ(r.error().text(), "нет подключения к сети");
}

// Equal cost: the route the table lists first stays, whichever link it is on.
TEST_F(RouteNs, EqualCostKeepsTheEarlierRoute) {
  struct Case {
    const char* first;
    const char* firstVia;
    const char* second;
    const char* secondVia;
  };
  for (auto c : {Case{"va", "10.10.1.254", "vc", "10.10.2.254"}, Case{"vc", "10.10.2.254", "va", "10.10.1.254"}}) {
    ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", c.firstVia, "dev", c.first, "metric", "30"}));
    ASSERT_TRUE(ns_->Ip({"route", "append", "default", "via", c.secondVia, "dev", c.second, "metric", "30"}));
    auto r = ns_->In([] { return DefaultRoute("tervik"); });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Alias, c.first) << Routes();
    ASSERT_TRUE(ns_->Ip({"route", "del", "default", "via", c.firstVia, "dev", c.first, "metric", "30"}));
    ASSERT_TRUE(ns_->Ip({"route", "del", "default", "via", c.secondVia, "dev", c.second, "metric", "30"}));
  }
}

TEST_F(RouteNs, OwnAdapterSkippedInAnyLetterCase) {
  ASSERT_TRUE(ns_->Veth("TERVIK", "tpeer", "10.10.3.1/24"));
  // Metric 5 would beat 25, so va can win below only because the TERVIK link is passed over.
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.3.254", "dev", "TERVIK", "metric", "5"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "25"}));
  for (const char* own : {"tervik", "TERVIK", "Tervik"}) {
    auto r = ns_->In([&] { return DefaultRoute(own); });
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Alias, "va") << own;
  }
  // Skipping some other name, the cheaper TERVIK link is the real connection.
  auto r = ns_->In([] { return DefaultRoute("other"); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Alias, "TERVIK");
}

TEST_F(RouteNs, IPv6UsableNeedsSwitchAndRoute) {
  // Both switches are cleared first, so that the false below comes from the lack of a default
  // route alone.
  ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/all/disable_ipv6", "0"));
  ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/va/disable_ipv6", "0"));
  EXPECT_FALSE(ns_->In([] { return IPv6Usable("tervik"); })) << "no IPv6 default route yet";

  // With `nodad` the address skips duplicate address detection and is usable at once; otherwise it
  // could still be tentative when the route is added.
  ASSERT_TRUE(ns_->Ip({"-6", "addr", "add", "fd00:10::1/64", "dev", "va", "nodad"}));
  ASSERT_TRUE(ns_->Ip({"-6", "route", "add", "default", "via", "fd00:10::fe", "dev", "va"}));
  EXPECT_TRUE(ns_->In([] { return IPv6Usable("tervik"); }));
  auto r6 = ns_->In([] { return defaultRoute(Family::IPv6, "tervik"); });
  ASSERT_TRUE(r6.ok()) << r6.error().text();
  EXPECT_EQ(r6->NextHop, "fd00:10::fe");

  ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/all/disable_ipv6", "1"));
  EXPECT_FALSE(ns_->In([] { return IPv6Usable("tervik"); }));
}

TEST_F(RouteNs, BypassWithExistingRouteKeepsAllEntries) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "25"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.20.2.0/24", "via", "10.10.1.254", "dev", "va", "metric", "1"}));
  std::vector<std::vector<Added>> stored;
  auto r = ns_->In([&] {
    auto via = DefaultRoute("tervik");
    EXPECT_TRUE(via.ok());
    return AddBypass(*via,
                     [&](const std::vector<Added>& l) {
                       stored.push_back(l);
                       return net::Error();
                     },
                     {"10.20.1.0/24", "10.20.2.0/24", "10.20.3.7/32"});
  });
  EXPECT_TRUE((r.err).ok()) << r.err.text();
  uint64_t va = static_cast<uint64_t>(Index("va"));
  EXPECT_THAT(r.added, ElementsAre(Added{va, "10.20.1.0/24", "10.10.1.254"}, Added{va, "10.20.2.0/24", "10.10.1.254"},
                                   Added{va, "10.20.3.7/32", "10.10.1.254"}));
  ASSERT_EQ(stored.size(), 1u) << "one record of every network, before the first route";
  EXPECT_EQ(stored.back(), r.added);
  std::string routes = Routes();
  EXPECT_THAT(routes, HasSubstr("10.20.1.0/24 via 10.10.1.254 dev va proto static metric 1"));
  EXPECT_THAT(routes, HasSubstr("10.20.3.7 via 10.10.1.254 dev va proto static metric 1"));

  // Removal skips an entry whose gateway does not parse and deletes the rest, the one that was
  // there before included (it is treated as the service's own).
  auto remove = r.added;
  remove.insert(remove.begin() + 1, Added{va, "10.20.9.0/24", "not-an-address"});
  remove.push_back(Added{va, "garbage", "10.10.1.254"});
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.20.9.0/24", "via", "10.10.1.254", "dev", "va", "metric", "1"}));
  ns_->InVoid([&] { RemoveBypass(remove); });
  routes = Routes();
  EXPECT_THAT(routes, Not(HasSubstr("10.20.1.0")));
  EXPECT_THAT(routes, Not(HasSubstr("10.20.2.0")));
  EXPECT_THAT(routes, Not(HasSubstr("10.20.3.7")));
  EXPECT_THAT(routes, HasSubstr("10.20.9.0/24")) << "the unparsable entry must be left alone";
  // Removing again (routes gone, an adapter that no longer exists) is quiet.
  ns_->InVoid([&] {
    RemoveBypass(r.added);
    RemoveBypass({Added{9999, "10.1.0.0/16", "10.10.1.254"}});
  });
}

TEST_F(RouteNs, RefusedBypassRollsBackOneEntry) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va"}));
  std::vector<Added> stored;
  auto r = ns_->In([&] {
    auto via = DefaultRoute("tervik");
    EXPECT_TRUE(via.ok());
    // Host bits set: the kernel refuses the prefix.
    return AddBypass(*via,
                     [&](const std::vector<Added>& l) {
                       stored = l;
                       return net::Error();
                     },
                     {"10.20.1.0/24", "10.20.2.1/16", "10.20.3.0/24"});
  });
  ASSERT_FALSE(r.err.ok());
  EXPECT_THAT(r.err.text(), ::testing::StartsWith("маршрут 10.20.2.1/16: "));
  ASSERT_EQ(r.added.size(), 1u);
  EXPECT_EQ(r.added[0].Prefix, "10.20.1.0/24");
  EXPECT_EQ(stored, r.added);
  EXPECT_THAT(Routes(), Not(HasSubstr("10.20.3.0")));
  ns_->InVoid([&] { RemoveBypass(r.added); });
  EXPECT_THAT(Routes(), Not(HasSubstr("10.20.1.0")));
}

// The priority of the first route in `table` (`ip route` text) whose line starts with `head`; -1: none.
int MetricOf(const std::string& table, const std::string& head) {
  size_t at = 0;
  // The step `at = end + 1` also runs on `continue`. For a last line without a newline, end is the
  // table size, so the step moves past it and ends the loop.
  for (size_t end; at < table.size(); at = end + 1) {
    end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    std::string line = table.substr(at, end - at);
    // A match at position 0 is a starts-with test. The added space keeps a head ending in "dev va"
    // from matching a link whose name merely begins with va.
    if (line.rfind(head + " ", 0) != 0) continue;
    size_t m = line.find(" metric ");
    // " metric " is 8 characters long, so m + 8 is the first digit, and stoi stops at the space
    // after the number. The ip tool leaves the field out for priority 0, hence 0 when it is
    // absent.
    return m == std::string::npos ? 0 : std::stoi(line.substr(m + 8));
  }
  return -1;
}

// A route of the same network already there, through the other link or gateway or at another
// priority: the bypass counts as present only when it is that very route, and it must be the route
// the kernel then picks for the network; removal leaves the other route as it was.
TEST_F(RouteNs, BypassBesideAnotherRouteOfTheNetwork) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<Args> before;       // `ip route add` arguments
    const char* err;                // "" when the bypass must be in place
    int metric;                     // the bypass's priority when in place
    std::vector<const char*> kept;  // routes of the network left after removal (line starts)
  };
  const Case cases[] = {
      {"other link at 1",
       {{"10.20.1.0/24", "via", "10.10.2.254", "dev", "vc", "metric", "1"}},
       "",
       0,
       {"10.20.1.0/24 via 10.10.2.254 dev vc"}},
      {"other gateway of the same link at 1",
       {{"10.20.1.0/24", "via", "10.10.1.253", "dev", "va", "metric", "1"}},
       "",
       0,
       {"10.20.1.0/24 via 10.10.1.253 dev va"}},
      {"same link without gateway at 1",
       {{"10.20.1.0/24", "dev", "va", "metric", "1"}},
       "",
       0,
       {"10.20.1.0/24 dev va"}},
      {"same route at another priority",
       {{"10.20.1.0/24", "via", "10.10.1.254", "dev", "va", "metric", "100"}},
       "",
       1,
       {"10.20.1.0/24 via 10.10.1.254 dev va"}},
      // The very route at a bypass priority is taken as the service's own and goes with it.
      {"same route at 0", {{"10.20.1.0/24", "via", "10.10.1.254", "dev", "va", "metric", "0"}}, "", 0, {}},
      {"other link at 0",
       {{"10.20.1.0/24", "via", "10.10.2.254", "dev", "vc", "metric", "0"}},
       "маршрут 10.20.1.0/24: сеть уже направлена через vc",
       -1,
       {"10.20.1.0/24 via 10.10.2.254 dev vc"}},
      {"other routes at 1 and 0",
       {{"10.20.1.0/24", "via", "10.10.2.254", "dev", "vc", "metric", "1"},
        {"10.20.1.0/24", "via", "10.10.1.253", "dev", "va", "metric", "0"}},
       "маршрут 10.20.1.0/24: сеть уже направлена через va",
       -1,
       {"10.20.1.0/24 via 10.10.1.253 dev va", "10.20.1.0/24 via 10.10.2.254 dev vc"}},
      {"blackholes at 1 and 0",
       {{"blackhole", "10.20.1.0/24", "metric", "1"}, {"blackhole", "10.20.1.0/24"}},
       "маршрут 10.20.1.0/24: сеть уже занята другим маршрутом",
       -1,
       {"blackhole 10.20.1.0/24", "blackhole 10.20.1.0/24"}},
  };
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "25"}));
  uint64_t va = static_cast<uint64_t>(Index("va"));
  const std::string ours = "10.20.1.0/24 via 10.10.1.254 dev va";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& args : c.before) {
      Args cmd = {"route", "add"};
      cmd.insert(cmd.end(), args.begin(), args.end());
      ASSERT_TRUE(ns_->Ip(cmd));
    }
    std::vector<Added> stored;
    auto r = ns_->In([&] {
      auto via = DefaultRoute("tervik");
      EXPECT_TRUE(via.ok());
      return AddBypass(*via,
                       [&](const std::vector<Added>& l) {
                         stored = l;
                         return net::Error();
                       },
                       {"10.20.1.0/24", "10.20.5.0/24"});
    });
    EXPECT_EQ(stored, r.added);
    if (*c.err) {
      EXPECT_EQ(r.err.text(), c.err);
      EXPECT_THAT(r.added, ::testing::IsEmpty());
      EXPECT_THAT(Routes(), Not(HasSubstr("10.20.5.0"))) << "the list stops at the refused network";
    } else {
      EXPECT_TRUE(r.err.ok()) << r.err.text();
      EXPECT_THAT(r.added,
                  ElementsAre(Added{va, "10.20.1.0/24", "10.10.1.254"}, Added{va, "10.20.5.0/24", "10.10.1.254"}));
      EXPECT_EQ(MetricOf(Routes(), ours), c.metric) << Routes();
      auto dev = ns_->In([] { return RouteFor("10.20.1.7"); });
      ASSERT_TRUE(dev.ok()) << dev.error().text();
      EXPECT_EQ(*dev, "va") << Routes();
    }

    ns_->InVoid([&] { RemoveBypass(r.added); });
    std::string left = Routes();
    EXPECT_THAT(left, Not(HasSubstr("10.20.5.0")));
    size_t ofNetwork = 0;
    for (size_t at = left.find("10.20.1.0/24"); at != std::string::npos; at = left.find("10.20.1.0/24", at + 1))
      ofNetwork++;
    EXPECT_EQ(ofNetwork, c.kept.size()) << left;
    for (const char* k : c.kept) EXPECT_NE(MetricOf(left, k), -1) << k << " in\n" << left;
    // A clean table for the next case.
    for (size_t i = 0; i < ofNetwork; i++) ns_->Ip({"route", "del", "10.20.1.0/24"});
  }
}

// A point-to-point link has a default route without a gateway; bypass routes go onto the link.
TEST_F(RouteNs, DefaultRouteWithoutGateway) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "dev", "vc", "metric", "10"}));
  auto via = ns_->In([] { return DefaultRoute("tervik"); });
  ASSERT_TRUE(via.ok()) << via.error().text();
  EXPECT_EQ(via->Alias, "vc");
  EXPECT_EQ(via->NextHop, "");
  EXPECT_EQ(via->Key(), std::to_string(Index("vc")) + "|");
  auto r = ns_->In(
      [&] { return AddBypass(*via, [](const std::vector<Added>&) { return net::Error(); }, {"10.40.0.0/16"}); });
  ASSERT_TRUE((r.err).ok()) << r.err.text();
  EXPECT_THAT(Routes(), HasSubstr("10.40.0.0/16 dev vc proto static scope link metric 1"));
  ns_->InVoid([&] { RemoveBypass(r.added); });
  EXPECT_THAT(Routes(), Not(HasSubstr("10.40.0.0")));
}

TEST_F(RouteNs, RouteForNamesTheKernelsChoice) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "25"}));
  auto via = ns_->In([] { return DefaultRoute("other"); });
  ASSERT_TRUE(via.ok());
  Route second{static_cast<uint64_t>(Index("vc")), static_cast<uint32_t>(Index("vc")), "vc", "10.10.2.254"};
  auto added = ns_->In(
      [&] { return AddBypass(second, [](const std::vector<Added>&) { return net::Error(); }, {"10.30.0.0/16"}); });
  ASSERT_TRUE((added.err).ok()) << added.err.text();

  struct Case {
    const char* address;
    const char* want;
  };
  for (auto c : {Case{"10.30.4.5", "vc"}, Case{"8.8.8.8", "va"}, Case{"10.10.2.9", "vc"}}) {
    auto r = ns_->In([&] { return RouteFor(c.address); });
    ASSERT_TRUE(r.ok()) << c.address << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.address;
  }
  auto bad = ns_->In([] { return RouteFor("300.1.1.1"); });
  EXPECT_FALSE(bad.ok());
  auto none = ns_->In([] { return RouteFor("2001:db8::1"); });
  EXPECT_FALSE(none.ok()) << "no IPv6 route in this namespace";
  ns_->InVoid([&] { RemoveBypass(added.added); });
}

}  // namespace
}  // namespace tervik::sysnet
