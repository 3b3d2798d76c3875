#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/net/testing/poll.h"
#include "client/sysnet/netns_testutil.h"
#include "client/sysnet/network.h"
#include "client/sysnet/watch.h"

namespace tervik::sysnet {
namespace {

using namespace std::chrono_literals;
using testing::NetNs;
using testing::TunAttach;

constexpr auto kShortSettle = 100ms;
// Long enough for any check of a short-settle watch to have run; only bounds waits for absence.
constexpr auto kQuiet = 1500ms;

// Counts change calls and remembers their threads.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::thread::id thread;

  std::function<void()> fn() {
    return [this] {
      std::lock_guard lk(mu);
      count++;
      thread = std::this_thread::get_id();
      cv.notify_all();
    };
  }
  // Waits (generously) until at least n calls came.
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lk(mu);
    return count;
  }
  // Waits out `window` for a call beyond the n-th; true when none came (a call ends the wait early).
  bool stayAt(int n, std::chrono::milliseconds window = kQuiet) {
    std::unique_lock lk(mu);
    return !cv.wait_for(lk, window, [&] { return count > n; }) && count == n;
  }
};

class WatchNs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = NetNs::Create(&why);
    if (!ns_) GTEST_SKIP() << why;
    ASSERT_TRUE(ns_->Veth("va", "vb", "10.10.1.1/24"));
    ASSERT_TRUE(ns_->Ip({"route", "add", "default", "via", "10.10.1.254", "dev", "va", "metric", "25"}));
  }
  void TearDown() override {
    if (stop_) stop_();
  }
  void Start() {
    auto r = ns_->In([&] { return Watch("tervik", changes_.fn(), kShortSettle); });
    ASSERT_TRUE(r.ok()) << r.error().text();
    stop_ = *r;
  }

  std::unique_ptr<NetNs> ns_;
  Changes changes_;
  StopFn stop_;
};

TEST_F(WatchNs, GatewayChangeCalledOnceOnTheWatchThread) {
  Start();
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.253", "dev", "va", "metric", "25"}));
  ASSERT_TRUE(changes_.waitFor(1));
  EXPECT_TRUE(changes_.stayAt(1));
  EXPECT_NE(changes_.thread, std::this_thread::get_id());
}

// Gateway flips in quick succession settle into one call, made once the burst has been quiet.
TEST_F(WatchNs, BurstOfChangesGivesOneCall) {
  // A settle time far longer than the burst takes, so the flips always fall inside one window.
  auto r = ns_->In([&] { return Watch("tervik", changes_.fn(), 2s); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  stop_ = *r;
  for (const char* gw : {"10.10.1.253", "10.10.1.252", "10.10.1.251", "10.10.1.250", "10.10.1.249", "10.10.1.248",
                         "10.10.1.247", "10.10.1.246", "10.10.1.245", "10.10.1.244"}) {
    ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", gw, "dev", "va", "metric", "25"}));
  }
  auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(changes_.waitFor(1));
  // Not long before the settle time has passed since the last flip (a loose lower bound only).
  EXPECT_GE(std::chrono::steady_clock::now() - last, 1500ms);
  EXPECT_TRUE(changes_.stayAt(1, 2500ms));
}

TEST_F(WatchNs, BurstThatChangesNothingIsIgnored) {
  Start();
  // Routes and links come and go, but the real default route stays the same.
  for (int i = 0; i < 10; i++) {
    std::string net = "10.50." + std::to_string(i) + ".0/24";
    ASSERT_TRUE(ns_->Ip({"route", "add", net, "via", "10.10.1.254", "dev", "va"}));
    ASSERT_TRUE(ns_->Ip({"route", "del", net, "via", "10.10.1.254", "dev", "va"}));
  }
  ASSERT_TRUE(ns_->Veth("vx", "vy", "10.60.0.1/24"));
  EXPECT_TRUE(changes_.stayAt(0));

  // The watch is alive: a real change after the burst is seen.
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.253", "dev", "va", "metric", "25"}));
  ASSERT_TRUE(changes_.waitFor(1));
}

TEST_F(WatchNs, OwnAdapterComingUpIsIgnored) {
  ASSERT_TRUE(ns_->Tun("tervik"));
  Start();
  // The own adapter up with a carrier and a cheaper default route: what the tunnel does on connect.
  auto tun = ns_->In([] { return std::make_shared<TunAttach>("tervik"); });
  ASSERT_TRUE(tun->ok());
  ASSERT_TRUE(ns_->Ip({"addr", "add", "10.255.0.1/30", "dev", "tervik"}));
  ASSERT_TRUE(ns_->Ip({"link", "set", "tervik", "up"}));
  ASSERT_TRUE(ns_->Ip({"route", "add", "default", "dev", "tervik", "metric", "1"}));
  // Only the name keeps it out: under any other name it would be the real connection now.
  EXPECT_TRUE(testing::Eventually([&] {
    auto other = ns_->In([] { return DefaultRoute("other"); });
    return other.ok() && other->Alias == "tervik";
  }));
  EXPECT_TRUE(changes_.stayAt(0));
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.253", "dev", "va", "metric", "25"}));
  ASSERT_TRUE(changes_.waitFor(1));
}

TEST_F(WatchNs, LosingAndRegainingTheNetworkBothCount) {
  Start();
  ASSERT_TRUE(ns_->Ip({"link", "set", "vb", "down"}));  // va loses its carrier
  ASSERT_TRUE(changes_.waitFor(1));
  ASSERT_TRUE(ns_->Ip({"link", "set", "vb", "up"}));
  ASSERT_TRUE(changes_.waitFor(2));
  EXPECT_TRUE(changes_.stayAt(2));
}

TEST_F(WatchNs, ChangeFunctionMayStopTheWatch) {
  // Declared so that the stop handle goes first when the test ends.
  std::atomic<int> calls{0};
  std::mutex mu;
  StopFn stop;
  auto r = ns_->In([&] {
    return Watch(
        "tervik",
        [&] {
          calls++;
          std::lock_guard lk(mu);
          stop();
        },
        kShortSettle);
  });
  ASSERT_TRUE(r.ok());
  {
    std::lock_guard lk(mu);
    stop = *r;
  }
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.253", "dev", "va", "metric", "25"}));
  ASSERT_TRUE(testing::Eventually([&] { return calls == 1; }));
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.252", "dev", "va", "metric", "25"}));
  EXPECT_TRUE(net::testing::Never([&] { return calls != 1; }, kQuiet));
  stop();  // from here as well: harmless
}

TEST_F(WatchNs, StopEndsCallsAndIsSafeTwice) {
  Start();
  stop_();
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.253", "dev", "va", "metric", "25"}));
  EXPECT_TRUE(changes_.stayAt(0));
  stop_();
}

// A change function that takes its time does not lose later changes.
TEST_F(WatchNs, SlowChangeFunctionStillSeesLaterChanges) {
  std::atomic<int> calls{0};
  auto r = ns_->In([&] {
    return Watch(
        "tervik",
        [&] {
          calls++;
          std::this_thread::sleep_for(1s);  // a slow change function
        },
        kShortSettle);
  });
  ASSERT_TRUE(r.ok());
  stop_ = *r;
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.253", "dev", "va", "metric", "25"}));
  // The second change lands while the first call is still busy.
  ASSERT_TRUE(testing::Eventually([&] { return calls == 1; }));
  ASSERT_TRUE(ns_->Ip({"route", "replace", "default", "via", "10.10.1.252", "dev", "va", "metric", "25"}));
  EXPECT_TRUE(testing::Eventually([&] { return calls >= 2; }));
  EXPECT_EQ(calls.load(), 2);
  stop_();
  stop_ = nullptr;
  // After stop no more calls arrive.
  int after = calls;
  EXPECT_TRUE(net::testing::Never([&] { return calls != after; }, kQuiet));
}

class ForeignNs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = NetNs::Create(&why);
    if (!ns_) GTEST_SKIP() << why;
  }
  std::unique_ptr<NetNs> ns_;
};

TEST_F(ForeignNs, UpTunnelsListedOnceInKernelOrder) {
  // Up tunnels: a tun link (its kind, not its name, is the marker), a veth whose name carries a marker, one whose alias
  // does.
  ASSERT_TRUE(ns_->Tun("vpn7"));
  ASSERT_TRUE(ns_->Veth("HappLink", "hpeer", "10.1.0.1/24"));
  ASSERT_TRUE(ns_->Veth("eth5", "e5peer", "10.2.0.1/24"));
  ASSERT_TRUE(ns_->Ip({"link", "set", "eth5", "alias", "OpenVPN Data Channel"}));
  ASSERT_TRUE(ns_->Veth("wg-xray", "wpeer", "10.3.0.1/24"));  // two markers, listed once
  // Not listed: an ordinary link, a down tun, a tap (virtual machines), the own adapter.
  ASSERT_TRUE(ns_->Veth("lan0", "lpeer", "10.4.0.1/24"));
  ASSERT_TRUE(ns_->Tun("tundown"));
  ASSERT_TRUE(ns_->Tun("tap3", true));
  ASSERT_TRUE(ns_->Tun("Tervik"));

  auto names = ns_->In([] {
    TunAttach a("vpn7"), b("tap3", true), c("Tervik");
    EXPECT_TRUE(a.ok() && b.ok() && c.ok());
    for (const char* l : {"vpn7", "tap3", "Tervik", "tundown"}) {
      // Brought up here, so the carrier is there before the list is read.
      testing::Run({"ip", "link", "set", l, "up"});
    }
    std::vector<std::string> got;
    testing::Eventually([&] {
      got = Foreign("tervik");
      return got.size() >= 4;
    });
    return got;
  });
  EXPECT_THAT(names, ::testing::ElementsAre("vpn7", "HappLink", "eth5", "wg-xray"));

  // The same tunnels down are not listed.
  for (const char* l : {"vpn7", "HappLink", "eth5", "wg-xray"}) ASSERT_TRUE(ns_->Ip({"link", "set", l, "down"}));
  EXPECT_THAT(ns_->In([] { return Foreign("tervik"); }), ::testing::IsEmpty());
}

TEST(SystemNetwork, ForwardsToTheMachine) {
  // Only a smoke check that the shared instance answers without touching anything.
  Network& n = System();
  EXPECT_EQ(&n, &System());
  (void)n.Foreign("tervik");
  EXPECT_FALSE(n.RouteFor("not an address").ok());
}

}  // namespace
}  // namespace tervik::sysnet
