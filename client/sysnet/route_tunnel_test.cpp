// The tunnel's own routes in namespaces of their own: a physical link with a default route at some
// metric, and the engine's device as a tun link with a carrier and its gateway address.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sysnet/netns_testutil.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::NetNs;
using ::testing::Not;
using testing::TunAttach;

class TunnelNs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = NetNs::Create(&why);
    if (!ns_) GTEST_SKIP() << why;
    ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/all/disable_ipv6", "0"));
    ASSERT_TRUE(ns_->Veth("va", "vb", "10.10.1.1/24"));
    ASSERT_TRUE(ns_->Tun("tervik"));
    ns_->InVoid([&] { attach_ = std::make_unique<TunAttach>("tervik"); });
    ASSERT_TRUE(attach_->ok());
    ASSERT_TRUE(ns_->Ip({"addr", "add", "172.19.0.1/30", "dev", "tervik"}));
    ASSERT_TRUE(ns_->Ip({"link", "set", "tervik", "up"}));
  }

  // AddTunnelRoutes in the namespace; every record handed to save is kept in saves_.
  TunnelResult Add(bool ipv6, const TunnelRecord& have = {}) {
    return ns_->In([&] {
      return AddTunnelRoutes(net::Context(), {"tervik", "va", ipv6}, have, [&](const TunnelRecord& r) {
        saves_.push_back(r);
        return net::Error();
      });
    });
  }
  void Remove(const TunnelRecord& rec) {
    ns_->InVoid([&] { RemoveTunnelRoutes(rec); });
  }
  std::string Via(const std::string& address) {
    auto r = ns_->In([&] { return RouteFor(address); });
    return r.ok() ? *r : "error: " + r.error().text();
  }
  // Read in the namespace: /proc/sys/net follows the opener's.
  std::string RP(const std::string& link) {
    return ns_->In([&] {
      std::ifstream f("/proc/sys/net/ipv4/conf/" + link + "/rp_filter");
      std::string line;
      std::getline(f, line);
      return line + "\n";
    });
  }
  std::string Routes6() { return ns_->IpOut({"-6", "route", "show", "table", "main"}); }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<TunAttach> attach_;
  std::vector<TunnelRecord> saves_;
};

// Whatever the metric of the physical default route, the halves carry every address into the
// tunnel, while the physical link's own network stays on it; taken back, the default route rules
// again.
TEST_F(TunnelNs, HalvesWinOverDefaultRouteAtAnyMetric) {
  for (const char* metric : {"0", "1", "100"}) {
    SCOPED_TRACE(std::string("metric ") + metric);
    saves_.clear();
    ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", metric}));
    ASSERT_EQ(Via("1.1.1.1"), "va");

    TunnelResult got = Add(false);
    ASSERT_TRUE(got.err.ok()) << got.err.text();
    EXPECT_EQ(got.rec.Device, "tervik");
    EXPECT_EQ(got.rec.Routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    for (const char* address : {"1.1.1.1", "200.1.2.3", "0.0.0.1", "255.255.255.254"})
      EXPECT_EQ(Via(address), "tervik") << address;
    EXPECT_EQ(Via("10.10.1.77"), "va");
    // Write-ahead: the record of each change was stored before it, the last one is the whole.
    ASSERT_FALSE(saves_.empty());
    EXPECT_EQ(saves_.back(), got.rec);

    Remove(got.rec);
    EXPECT_EQ(Via("1.1.1.1"), "va");
    EXPECT_THAT(ns_->IpOut({"-4", "route", "show", "table", "main"}), Not(HasSubstr("/1 ")));
    EXPECT_THAT(Routes6(), Not(HasSubstr("unreachable")));
    ASSERT_TRUE(ns_->Ip({"route", "del", "default", "via", "10.10.1.254", "dev", "va", "metric", metric}));
  }
}

// IPv6 not carried: an IPv6 default route on the physical link must not carry programs' traffic
// around the tunnel, so both IPv6 halves are unreachable; carried, they lead into the device.
TEST_F(TunnelNs, IPv6BlockedUnlessCarried) {
  ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/va/disable_ipv6", "0"));
  ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/tervik/disable_ipv6", "0"));
  ASSERT_TRUE(ns_->Ip({"-6", "addr", "add", "fd00:10::1/64", "dev", "va", "nodad"}));
  ASSERT_TRUE(ns_->Ip({"-6", "route", "add", "default", "via", "fd00:10::fe", "dev", "va", "metric", "0"}));
  ASSERT_EQ(Via("2001:db8::1"), "va");

  TunnelResult off = Add(false);
  ASSERT_TRUE(off.err.ok()) << off.err.text();
  EXPECT_EQ(off.rec.Blocked, (std::vector<std::string>{"::/1", "8000::/1"}));
  for (const char* address : {"2001:db8::1", "fe00::1"}) EXPECT_THAT(Via(address), HasSubstr("error")) << address;
  EXPECT_EQ(Via("fd00:10::77"), "va");

  // A later engine of the same connect that carries IPv6 replaces the blocks with its halves.
  ASSERT_TRUE(ns_->Ip({"-6", "addr", "add", "fdfe:dcba:9876::1/126", "dev", "tervik", "nodad"}));
  TunnelResult on = Add(true, off.rec);
  ASSERT_TRUE(on.err.ok()) << on.err.text();
  EXPECT_TRUE(on.rec.Blocked.empty());
  EXPECT_EQ(on.rec.Routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_EQ(Via("2001:db8::1"), "tervik");
  EXPECT_EQ(Via("fe00::1"), "tervik");

  Remove(on.rec);
  EXPECT_EQ(Via("2001:db8::1"), "va");
  EXPECT_THAT(Routes6(), Not(ContainsRegex("(^|\n)(::|8000::)/1 ")));

  // IPv6 switched off: nothing to block.
  ASSERT_TRUE(ns_->Sysctl("net/ipv6/conf/all/disable_ipv6", "1"));
  TunnelResult none = Add(false);
  ASSERT_TRUE(none.err.ok()) << none.err.text();
  EXPECT_TRUE(none.rec.Blocked.empty());
  Remove(none.rec);
}

// Strict filtering in force on the physical link (the larger of "all" and the link's value is 1)
// is loosened to 2 on the link for the tunnel's life and put back after; other set-ups stay.
TEST_F(TunnelNs, ReversePathFilterLoosenedAndPutBack) {
  struct Case {
    const char *all, *own;
    int old;  // recorded value, -1 for no change
  };
  for (Case c : {Case{"0", "0", -1}, Case{"1", "0", 0}, Case{"0", "1", 1}, Case{"1", "1", 1}, Case{"2", "1", -1},
                 Case{"1", "2", -1}}) {
    SCOPED_TRACE(std::string("all ") + c.all + ", va " + c.own);
    ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/all/rp_filter", c.all));
    ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/va/rp_filter", c.own));
    TunnelResult got = Add(false);
    ASSERT_TRUE(got.err.ok()) << got.err.text();
    EXPECT_EQ(got.rec.RPOld, c.old);
    EXPECT_EQ(got.rec.RPLink, c.old < 0 ? "" : "va");
    EXPECT_EQ(RP("va"), c.old < 0 ? std::string(c.own) + "\n" : "2\n");
    EXPECT_EQ(RP("all"), std::string(c.all) + "\n");
    Remove(got.rec);
    EXPECT_EQ(RP("va"), std::string(c.own) + "\n");
  }
  // A value someone set while the tunnel was up is theirs: it stays.
  ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/all/rp_filter", "1"));
  ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/va/rp_filter", "1"));
  TunnelResult got = Add(false);
  ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/va/rp_filter", "0"));
  Remove(got.rec);
  EXPECT_EQ(RP("va"), "0\n");
}

// A run killed with its tunnel up leaves the record and the changes; the record alone is enough to
// take them back at the next start, even once the engine's device is gone.
TEST_F(TunnelNs, RecordOfAKilledRunCleansUp) {
  ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/all/rp_filter", "1"));
  ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/va/rp_filter", "1"));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va"}));
  for (bool deviceGone : {false, true}) {
    SCOPED_TRACE(deviceGone ? "device gone" : "device left");
    saves_.clear();
    ASSERT_TRUE(Add(false).err.ok());
    // What the stored file would hold after the kill, read back as the next start reads it.
    core::Json j;
    to_json(j, saves_.back());
    TunnelRecord left;
    from_json(core::Json::parse(j.dump()), left);
    if (deviceGone) {
      ASSERT_TRUE(ns_->Ip({"link", "del", "tervik"}));
    }

    Remove(left);
    EXPECT_EQ(Via("1.1.1.1"), "va");
    EXPECT_THAT(Routes6(), Not(HasSubstr("unreachable")));
    EXPECT_EQ(RP("va"), "1\n");
  }
}

// A damaged record names only what the service ever adds: other routes and paths are left alone.
TEST_F(TunnelNs, DamagedRecordTouchesNothingElse) {
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "1"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "10.20.0.0/16", "dev", "tervik", "metric", "1"}));
  ASSERT_TRUE(ns_->Ip({"-6", "route", "add", "unreachable", "2001:db8::/32", "metric", "1"}));
  ASSERT_TRUE(ns_->Sysctl("net/ipv4/conf/va/rp_filter", "2"));
  const std::string v4 = ns_->IpOut({"-4", "route", "show", "table", "main"});
  const std::string v6 = Routes6();
  std::vector<std::string> many(100000, "0.0.0.0/0");
  many.push_back("10.20.0.0/16");
  for (const TunnelRecord& rec : {
           TunnelRecord{"va", {"0.0.0.0/0", "10.10.1.0/24"}, {"2001:db8::/32", "::/0"}, "", -1},
           TunnelRecord{"tervik", many, {}, "../../../../../tmp/x", 0},
           TunnelRecord{"../va", {"0.0.0.0/1"}, {}, "va/../all", 1},
       }) {
    Remove(rec);
    EXPECT_EQ(ns_->IpOut({"-4", "route", "show", "table", "main"}), v4);
    EXPECT_EQ(Routes6(), v6);
    EXPECT_EQ(RP("va"), "2\n");
    EXPECT_EQ(RP("all"), "0\n");
  }
}

// The first change that fails ends the call, and the record keeps only what was made.
TEST_F(TunnelNs, FailuresKeepTheRecordTrue) {
  // Another route already leads the first half elsewhere at the lowest priorities.
  ASSERT_TRUE(ns_->Ip({"route", "add", "0.0.0.0/1", "via", "10.10.1.254", "dev", "va", "metric", "0"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "0.0.0.0/1", "via", "10.10.1.254", "dev", "va", "metric", "1"}));
  TunnelResult got = Add(false);
  ASSERT_FALSE(got.err.ok());
  EXPECT_THAT(got.err.text(), HasSubstr("маршрут 0.0.0.0/1"));
  EXPECT_THAT(got.err.text(), HasSubstr("va"));
  EXPECT_TRUE(got.rec.Routes.empty());
  EXPECT_EQ(saves_.back(), got.rec);
  Remove(got.rec);
  EXPECT_THAT(ns_->IpOut({"-4", "route", "show", "0.0.0.0/1"}), HasSubstr("dev va"));
  EXPECT_THAT(Routes6(), Not(HasSubstr("unreachable")));

  // No device: nothing is changed at all.
  ASSERT_TRUE(ns_->Ip({"link", "del", "tervik"}));
  saves_.clear();
  auto bounded = net::Context().WithTimeout(std::chrono::milliseconds(200));
  got = ns_->In([&] {
    return AddTunnelRoutes(bounded, {"tervik", "va", false}, {}, [&](const TunnelRecord& r) {
      saves_.push_back(r);
      return net::Error();
    });
  });
  ASSERT_FALSE(got.err.ok());
  EXPECT_THAT(got.err.text(), HasSubstr("адаптер tervik"));
  EXPECT_TRUE(saves_.empty());
}

}  // namespace
}  // namespace tervik::sysnet
