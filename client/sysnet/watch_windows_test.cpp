#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/net/testing/poll.h"
#include "client/sysnet/iphlp_fake_windows.h"
#include "client/sysnet/iphlp_windows.h"
#include "client/sysnet/network.h"

namespace tervik::sysnet {
namespace {

using namespace std::chrono_literals;
using detail::IpHelper;
using net::testing::Eventually;
using ::testing::ElementsAre;
using testing::FakeIp;
using ::testing::HasSubstr;

// These values tie a route row to its adapter: AddAdapter and the route helpers must be given the
// same one.
constexpr uint64_t kWifi = 1688849860263936;
constexpr uint64_t kCable = 1689399632510976;
constexpr uint64_t kOwn = 1689949404758016;

constexpr auto kShortSettle = 50ms;

// Counts change calls and remembers their thread.
struct Changes {
  std::mutex mu;
  int count = 0;
  std::thread::id thread;
  std::function<void()> then;  // run inside the change call

  std::function<void()> fn() {
    return [this] {
      std::function<void()> after;
      {
        std::lock_guard lk(mu);
        count++;
        thread = std::this_thread::get_id();
        // Copied under the lock but run after it is released, so the hook may stop the watch or
        // call now() without deadlocking on `mu`.
        after = then;
      }
      if (after) after();
    };
  }
  int now() {
    std::lock_guard lk(mu);
    return count;
  }
};

class FakeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().Reset();
    fake().AddAdapter({kWifi, 7, L"Wi-Fi", L"Intel(R) Wi-Fi 6 AX201", true, 20});
    fake().AddAdapter({kCable, 9, L"Ethernet", L"Realtek PCIe GbE", true, 10});
    fake().AddAdapter({kOwn, 12, L"tervik", L"tervik", true, 0});
    fake().AddRoute(kWifi, "0.0.0.0/0", "192.168.1.1", 5);
  }
  void TearDown() override {
    // The watch is stopped before the fake is reset, so its thread no longer reads the tables
    // while they are cleared. The handle is empty if the test never started a watch.
    if (stop_) stop_();
    fake().Reset();
  }
  static FakeIp& fake() { return FakeIp::Get(); }

  void Start(std::chrono::milliseconds settle = kShortSettle) {
    auto r = detail::WatchOn(api_, "tervik", changes_.fn(), settle);
    ASSERT_TRUE(r.ok()) << r.error().text();
    stop_ = *r;
  }
  // Kicks the watch and waits until its check has read the routes again.
  void KickAndSettle(bool route = true) {
    // The count is taken before firing; taken afterwards, it could already include a quick check
    // and the wait would never end.
    int reads = fake().TableReads();
    route ? fake().FireRoute() : fake().FireInterface();
    ASSERT_TRUE(Eventually([&] { return fake().TableReads() > reads; }));
  }

  IpHelper api_ = FakeIp::Table();
  Changes changes_;
  StopFn stop_;
};

TEST_F(FakeWatch, OnlyAChangeOfTheRealDefaultRouteCalls) {
  Start();
  struct Step {
    const char* name;
    std::function<void()> edit;
    bool interfaceNote;  // the notification is an interface change
    int want;            // change calls so far
  };
  const Step steps[] = {
      {"nothing changed", [] {}, false, 0},
      {"a route of another network", [] { fake().AddRoute(kWifi, "10.0.0.0/8", "192.168.1.1", 1); }, false, 0},
      {"the own adapter takes the default route", [] { fake().AddRoute(kOwn, "0.0.0.0/0", "172.19.0.1", 0); }, true, 0},
      {"another Wi-Fi gateway",
       [] {
         fake().ReplaceRoutes(
             {FakeIp::Row(kOwn, "0.0.0.0/0", "172.19.0.1", 0), FakeIp::Row(kWifi, "0.0.0.0/0", "192.168.1.254", 5)});
       },
       false, 1},
      {"the same route rewritten",
       [] {
         fake().ReplaceRoutes(
             {FakeIp::Row(kOwn, "0.0.0.0/0", "172.19.0.1", 0), FakeIp::Row(kWifi, "0.0.0.0/0", "192.168.1.254", 9)});
       },
       false, 1},
      {"the network is lost", [] { fake().SetUp(kWifi, false); }, true, 2},
      {"still lost", [] {}, true, 2},
      {"a cable comes", [] { fake().AddRoute(kCable, "0.0.0.0/0", "10.0.0.1", 5); }, true, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.edit();
    KickAndSettle(!s.interfaceNote);
    // The check reads the table before it calls; wait for a call that is due, then for quiet.
    ASSERT_TRUE(Eventually([&] { return changes_.now() >= s.want; }));
    EXPECT_EQ(changes_.now(), s.want);
  }
  EXPECT_NE(changes_.thread, std::this_thread::get_id());
}

// A burst settles into one check, made once the burst has been quiet for the settle time.
TEST_F(FakeWatch, BurstOfNotificationsGivesOneCheck) {
  // A settle time far longer than the burst takes, so all ten fall inside one window.
  Start(2s);
  // Read after Start, so any table read made while starting is not counted as part of the burst.
  int reads = fake().TableReads();
  for (int i = 0; i < 10; i++) {
    fake().ReplaceRoutes({FakeIp::Row(kWifi, "0.0.0.0/0", "192.168.1." + std::to_string(100 + i), 5)});
    i % 2 ? fake().FireInterface() : fake().FireRoute();
  }
  ASSERT_TRUE(Eventually([&] { return changes_.now() == 1; }));
  EXPECT_EQ(fake().TableReads(), reads + 1) << "one check for the burst";
}

TEST_F(FakeWatch, StopCancelsBothNotificationsAndMayComeFromTheChangeCall) {
  Start();
  ASSERT_TRUE(fake().Registered());
  stop_();
  EXPECT_FALSE(fake().Registered());
  {
    std::lock_guard lk(fake().mu);
    EXPECT_THAT(fake().cancelled, ::testing::UnorderedElementsAre(FakeIp::kRouteHandle, FakeIp::kInterfaceHandle));
  }
  stop_();  // twice is harmless
  {
    std::lock_guard lk(fake().mu);
    // Still two handles, not four: the second stop must not cancel again.
    EXPECT_EQ(fake().cancelled.size(), 2u);
    fake().cancelled.clear();
  }

  // Stopping from inside the change call ends the watch without waiting for itself.
  Start();
  // The hook runs on the watch's thread, so it gets its own copy instead of reading the fixture's
  // member. TearDown later calls the other copy, which is one more repeated stop.
  StopFn stop = stop_;
  changes_.then = [stop] { stop(); };
  fake().ReplaceRoutes({FakeIp::Row(kWifi, "0.0.0.0/0", "192.168.1.254", 5)});
  fake().FireRoute();
  ASSERT_TRUE(Eventually([&] { return !fake().Registered(); }));
  // The count is raised before the hook runs, so once the hook's stop has cancelled the handles it
  // must already be 1.
  EXPECT_EQ(changes_.now(), 1);
}

TEST_F(FakeWatch, SubscriptionFailuresAreErrors) {
  struct Case {
    const char* name;
    std::function<void(IpHelper&)> edit;
    std::string want;
    std::vector<HANDLE> cancelled;
  };
  const Case cases[] = {
      {"route notification refused",
       [](IpHelper&) { fake().routeNotifyError = ERROR_ACCESS_DENIED; },
       "NotifyRouteChange2",
       {}},
      // The first subscription is given back when the second fails.
      {"interface notification refused",
       [](IpHelper&) { fake().interfaceNotifyError = ERROR_NOT_SUPPORTED; },
       "NotifyIpInterfaceChange",
       {FakeIp::kRouteHandle}},
      {"no route notifications",
       [](IpHelper& t) { t.NotifyRouteChange2 = nullptr; },
       "нет функции NotifyRouteChange2",
       {}},
      {"no interface notifications",
       [](IpHelper& t) { t.NotifyIpInterfaceChange = nullptr; },
       "нет функции NotifyIpInterfaceChange",
       {}},
      {"no cancellation",
       [](IpHelper& t) { t.CancelMibChangeNotify2 = nullptr; },
       "нет функции CancelMibChangeNotify2",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(fake().mu);
      fake().routeNotifyError = fake().interfaceNotifyError = NO_ERROR;
      fake().cancelled.clear();
    }
    IpHelper t = api_;
    c.edit(t);
    auto r = detail::WatchOn(
        t, "tervik", [] {}, kShortSettle);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr(c.want));
    std::lock_guard lk(fake().mu);
    EXPECT_EQ(fake().cancelled, c.cancelled);
  }
}

// The system's own notifications: under wine they subscribe and never fire; either way the watch
// starts and stops, or fails with an error.
TEST(SystemWatch, StartsAndStops) {
  auto r = Watch(
      "tervik", [] {}, kShortSettle);
  if (!r.ok()) {
    EXPECT_THAT(r.error().text(), HasSubstr("Notify"));
    return;
  }
  (*r)();
}

class FakeAdapters : public ::testing::Test {
 protected:
  void SetUp() override { FakeIp::Get().Reset(); }
  void TearDown() override { FakeIp::Get().Reset(); }
  IpHelper api_ = FakeIp::Table();
};

// Expected names follow the order of adding. Home VPN is left out because it is down, and TERVIK
// because the own name matches in any letter case. MyHapp counts by name alone, Office VPN by
// description. Teredo is up and says "Tunneling", yet is not listed. The TAP adapter is, unlike
// tap devices in the Linux list.
TEST_F(FakeAdapters, ForeignTunnelsByDescriptionOrName) {
  auto& f = FakeIp::Get();
  f.AddAdapter({1, 1, L"Wi-Fi", L"Intel(R) Wi-Fi 6 AX201", true});
  f.AddAdapter({2, 2, L"Office VPN", L"WireGuard Tunnel", true});
  f.AddAdapter({3, 3, L"Home VPN", L"WireGuard Tunnel", false});
  f.AddAdapter({4, 4, L"TERVIK", L"Wintun Userspace Tunnel", true});
  f.AddAdapter({5, 5, L"MyHapp", L"Ordinary Adapter", true});
  f.AddAdapter({6, 6, L"Teredo Tunneling Pseudo-Interface", L"Microsoft Teredo Tunneling Adapter", true});
  f.AddAdapter({7, 7, L"Ethernet 3", L"TAP-Windows Adapter V9", true});
  f.AddAdapter({8, 8, L"Подключение", L"OpenVPN Data Channel Offload", true});
  f.AddAdapter({9, 9, L"proxy", L"xray tun", true});
  EXPECT_THAT(detail::ForeignOn(api_, "tervik"),
              ElementsAre("Office VPN", "MyHapp", "Ethernet 3", "Подключение", "proxy"));
  // Another own name: the service's adapter is then foreign.
  EXPECT_THAT(detail::ForeignOn(api_, "other"),
              ElementsAre("Office VPN", "TERVIK", "MyHapp", "Ethernet 3", "Подключение", "proxy"));
}

TEST_F(FakeAdapters, AListThatCannotBeReadIsEmpty) {
  auto& f = FakeIp::Get();
  EXPECT_TRUE(detail::ForeignOn(api_, "tervik").empty()) << "no adapters at all";
  // More adapters than the first buffer holds.
  for (uint64_t i = 1; i <= 200; i++) {
    f.AddAdapter({i, uint32_t(i), L"Ethernet " + std::to_wstring(i), L"Realtek PCIe GbE Family Controller", true});
  }
  // Added last, behind 200 ordinary adapters, so it is found only if the list is read again in
  // full after the first buffer proves too small.
  f.AddAdapter({500, 500, L"wg0", L"WireGuard Tunnel", true});
  EXPECT_THAT(detail::ForeignOn(api_, "tervik"), ElementsAre("wg0"));
  // wg0 is still present, so an empty result now comes from the failed read and not from a lack of
  // matches.
  f.adaptersError = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_TRUE(detail::ForeignOn(api_, "tervik").empty());
  f.adaptersError = NO_ERROR;
  IpHelper t = api_;
  t.GetAdaptersAddresses = nullptr;
  EXPECT_TRUE(detail::ForeignOn(t, "tervik").empty());
}

}  // namespace
}  // namespace tervik::sysnet
