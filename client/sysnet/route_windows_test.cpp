/*
 * Drives the Windows route code through a function table whose entries are answered by one shared
 * fake, so adapters, routes and error codes can be chosen per case. A test fills the fake with
 * adapters and route rows, passes the table or an edited copy of it to the detail functions, then
 * checks the result, the saved records or the routes left in the fake. The fake keeps its state
 * between loop passes, so looping tests put back what a previous case changed. The registry,
 * address text and system table tests stand apart: they work on a temporary key, on pure parsing
 * and on the machine's real functions.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sysnet/iphlp_fake_windows.h"
#include "client/sysnet/iphlp_windows.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet {
namespace {

using detail::IpHelper;
using ::testing::ElementsAre;
using testing::FakeIp;
using ::testing::HasSubstr;

// Two real connections and the service's own adapter; luids as Windows forms them.
constexpr uint64_t kWifi = 1688849860263936;
constexpr uint64_t kCable = 1689399632510976;
constexpr uint64_t kOwn = 1689949404758016;

// Resets the shared fake both before and after each test, so neither an earlier failure nor this
// test's routes leak into another. The order of the adapters matters: a later test reaches Wi-Fi
// as adapters[0].
class FakeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fake().Reset();
    fake().AddAdapter({kWifi, 7, L"Wi-Fi", L"Intel(R) Wi-Fi 6 AX201", true, 20});
    fake().AddAdapter({kCable, 9, L"Ethernet", L"Realtek PCIe GbE", true, 10});
    // The alias is upper case while the tests pass "tervik" as the name to skip, so they also hold
    // the comparison to ignoring case.
    fake().AddAdapter({kOwn, 12, L"TERVIK", L"tervik", true, 0});
  }
  void TearDown() override { fake().Reset(); }
  static FakeIp& fake() { return FakeIp::Get(); }

  // A table of function pointers held by value; tests that need a function missing null it in a
  // further copy and leave this one whole.
  IpHelper api = FakeIp::Table();
};

// Each case loads rows and expects either the chosen route's key and alias or the no-network
// error. The key is the LUID, a bar and the next hop, so an on-link route ends in a bare bar.
TEST_F(FakeRoutes, DefaultRoutePicksTheCheapestUsableRow) {
  struct Row {
    uint64_t luid;
    const char* prefix;
    const char* hop;
    ULONG metric;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<uint64_t> down;
    Family family;
    std::string want;  // the key, or "" for no network
    std::string alias;
  };
  const Case cases[] = {
      // Costs are the route's metric plus the adapter's: 5+20 and 25+10.
      {"costs 25 and 35",
       {{kWifi, "0.0.0.0/0", "192.168.1.1", 5}, {kCable, "0.0.0.0/0", "10.0.0.1", 25}},
       {},
       Family::IPv4,
       "1688849860263936|192.168.1.1",
       "Wi-Fi"},
      {"the cheaper one is the own adapter",
       {{kOwn, "0.0.0.0/0", "172.19.0.1", 0},
        {kWifi, "0.0.0.0/0", "192.168.1.1", 15},
        {kCable, "0.0.0.0/0", "10.0.0.1", 25}},
       {},
       Family::IPv4,
       "1688849860263936|192.168.1.1",
       "Wi-Fi"},
      {"equal costs keep the earlier row",
       {{kCable, "0.0.0.0/0", "10.0.0.1", 10}, {kWifi, "0.0.0.0/0", "192.168.1.1", 0}},
       {},
       Family::IPv4,
       "1689399632510976|10.0.0.1",
       "Ethernet"},
      {"a down adapter is ignored",
       {{kWifi, "0.0.0.0/0", "192.168.1.1", 0}, {kCable, "0.0.0.0/0", "10.0.0.1", 50}},
       {kWifi},
       Family::IPv4,
       "1689399632510976|10.0.0.1",
       "Ethernet"},
      {"nothing up", {{kWifi, "0.0.0.0/0", "192.168.1.1", 0}}, {kWifi}, Family::IPv4, "", ""},
      {"only other networks",
       {{kWifi, "10.0.0.0/8", "192.168.1.1", 0}, {kCable, "0.0.0.0/1", "10.0.0.1", 0}},
       {},
       Family::IPv4,
       "",
       ""},
      {"a link without a gateway", {{kCable, "0.0.0.0/0", "", 0}}, {}, Family::IPv4, "1689399632510976|", "Ethernet"},
      {"IPv6 rows for IPv6",
       {{kWifi, "0.0.0.0/0", "192.168.1.1", 0}, {kCable, "::/0", "fe80::1", 0}},
       {},
       Family::IPv6,
       "1689399632510976|fe80::1",
       "Ethernet"},
      {"no IPv6 default route",
       {{kWifi, "0.0.0.0/0", "192.168.1.1", 0}, {kCable, "2001:db8::/32", "fe80::1", 0}},
       {},
       Family::IPv6,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MIB_IPFORWARD_ROW2> rows;
    for (const auto& r : c.rows) rows.push_back(FakeIp::Row(r.luid, r.prefix, r.hop, r.metric));
    fake().ReplaceRoutes(rows);
    // Brings all adapters up first, because an adapter taken down by the previous case would
    // otherwise stay down.
    for (uint64_t l : {kWifi, kCable, kOwn}) fake().SetUp(l, true);
    for (uint64_t l : c.down) fake().SetUp(l, false);
    auto r = detail::DefaultRouteOn(api, c.family, "tervik");
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().Is(ErrNoNetwork())) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Key(), c.want);
    EXPECT_EQ(r->Alias, c.alias);
    // The index is copied from the route row, not looked up from the adapter. The expected value
    // is therefore the low 16 bits of the LUID, 0 for Wi-Fi and 49152 for cable, and not the 7 and
    // 9 given in SetUp.
    EXPECT_EQ(r->Index, static_cast<uint32_t>(r->LUID & 0xffff));
  }
}

// A row whose adapter cannot be read costs only that row, while a failed table read ends the whole
// call. The two outcomes must stay distinct: a table error is not reported as having no network.
TEST_F(FakeRoutes, UnreadableAdaptersAreSkippedAndAnUnreadableTableIsTheError) {
  fake().AddRoute(kWifi, "0.0.0.0/0", "192.168.1.1", 0);
  fake().AddRoute(kCable, "0.0.0.0/0", "10.0.0.1", 100);
  fake().AddRoute(77, "0.0.0.0/0", "10.9.9.9", 0);  // an adapter that is gone
  {
    std::lock_guard lk(fake().mu);
    // Wi-Fi would win at 0+20 against cable's 100+10, but without its interface entry there is no
    // adapter metric to add, so the row is dropped and the dearer cable is chosen.
    fake().adapters[0].noIpEntry = true;
  }
  auto r = detail::DefaultRouteOn(api, Family::IPv4, "tervik");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Alias, "Ethernet");

  // ERROR_NOT_SUPPORTED is code 50, the number looked for in the error text below.
  fake().tableError = ERROR_NOT_SUPPORTED;
  r = detail::DefaultRouteOn(api, Family::IPv4, "tervik");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Is(ErrNoNetwork()));
  EXPECT_THAT(r.error().text(), HasSubstr("GetIpForwardTable2"));
  EXPECT_THAT(r.error().text(), HasSubstr("50"));
}

// IPv6 counts as usable only if the registry value permits it and a default IPv6 route exists on
// another adapter. The value is tested against mask 0x11: 0x20 shares no bit with it and passes,
// while 0x01, 0x10 and 0x8F (0x8F & 0x11 = 0x01) each block. A missing value blocks nothing.
TEST_F(FakeRoutes, IPv6UsableFromTheRegistryValueAndTheRoutes) {
  struct Case {
    std::optional<DWORD> disabled;
    bool route;
    bool want;
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {0u, true, true},     {0x20u, true, true},
      {0x20u, false, false},      {0x01u, true, false}, {0x10u, true, false},
      {0xFFu, true, false},       {0x8Fu, true, false}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.disabled ? static_cast<int>(*c.disabled) : -1) << " route " << c.route);
    // The IPv4 default route is there in every case, so it must never be taken as proof of IPv6.
    fake().ReplaceRoutes({FakeIp::Row(kWifi, "0.0.0.0/0", "192.168.1.1", 0)});
    if (c.route) fake().AddRoute(kWifi, "::/0", "fe80::1", 0);
    EXPECT_EQ(detail::IPv6UsableOn(api, c.disabled, "tervik"), c.want);
  }
  // Only the own adapter carries IPv6.
  fake().ReplaceRoutes({FakeIp::Row(kOwn, "::/0", "fdfe:dcba:9876::1", 0)});
  // The skip name removes the sole candidate, so the tunnel's own IPv6 route cannot make the
  // machine look as if it had IPv6 without it.
  EXPECT_FALSE(detail::IPv6UsableOn(api, std::nullopt, "tervik"));
}

// The registry read, on a key of the test's own under the current user.
TEST(DisabledComponents, ReadFromTheRegistry) {
  // The process id in the name keeps test processes running at the same time off each other's key.
  const std::wstring key = L"Software\\tervik-test-" + std::to_wstring(GetCurrentProcessId());
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // Runs on every exit, including the early return of a failed ASSERT. It is set up only after the
  // key was created, so the handle it closes is valid, and it closes the handle before deleting
  // the key.
  struct Cleanup {
    HKEY h;
    std::wstring key;
    ~Cleanup() {
      RegCloseKey(h);
      RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
    }
  } cleanup{h, key};

  EXPECT_EQ(detail::ReadDisabledComponents(HKEY_CURRENT_USER, key.c_str()), std::nullopt) << "no value";
  DWORD v = 0x20;
  ASSERT_EQ(RegSetValueExW(h, L"DisabledComponents", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v),
            ERROR_SUCCESS);
  EXPECT_EQ(detail::ReadDisabledComponents(HKEY_CURRENT_USER, key.c_str()), std::optional<DWORD>(0x20));
  // Overwrites the number with a string under the same value name. The read accepts REG_DWORD
  // only, so the text "255" is not converted and comes back as no value.
  const wchar_t text[] = L"255";
  ASSERT_EQ(RegSetValueExW(h, L"DisabledComponents", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  EXPECT_EQ(detail::ReadDisabledComponents(HKEY_CURRENT_USER, key.c_str()), std::nullopt) << "not a number";
  EXPECT_EQ(detail::ReadDisabledComponents(HKEY_CURRENT_USER, L"Software\\tervik-test-missing"), std::nullopt);
  // The system's own key reads or is missing, never fails otherwise.
  (void)detail::ReadDisabledComponents();
}

// Checks the order of record and route changes: the full list is saved before the first route is
// created, and a refusal saves again with the shorter list. With the second of three networks
// refused the sizes saved are 3, then 1, and the first route stays in place. A route that exists
// already is counted as added, so that case still ends with 3 and one save.
TEST_F(FakeRoutes, AddBypassWritesAheadAndRollsBack) {
  const Route via{kWifi, 7, "Wi-Fi", "192.168.1.1"};
  struct Case {
    const char* name;
    DWORD second;      // what creating the second network answers; NO_ERROR: left to the table
    bool secondThere;  // the second route exists already
    size_t wantAdded;
    std::vector<size_t> wantSaves;
    std::string wantErr;  // a part of the error, "" for none
  };
  const Case cases[] = {
      {"all created", NO_ERROR, false, 3, {3}, ""},
      {"second already there", NO_ERROR, true, 3, {3}, ""},
      {"second refused", ERROR_ACCESS_DENIED, false, 1, {3, 1}, "маршрут 162.254.192.0/21: CreateIpForwardEntry2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().ReplaceRoutes({FakeIp::Row(kWifi, "0.0.0.0/0", "192.168.1.1", 0)});
    {
      std::lock_guard lk(fake().mu);
      // Drops the refusal set by an earlier case, which would otherwise hit the next one too.
      fake().createFails.clear();
      if (c.second != NO_ERROR) fake().createFails["162.254.192.0/21"] = c.second;
    }
    // Same adapter, network and next hop as the route about to be created, which is what makes
    // Windows treat the two as one.
    if (c.secondThere) fake().AddRoute(kWifi, "162.254.192.0/21", "192.168.1.1", 1);
    std::vector<size_t> saves;
    std::vector<Added> stored;
    SaveFn save = [&](const std::vector<Added>& l) -> net::Error {
      // Starts at the length of the previous record, so only newly listed entries are checked. On
      // the rollback save the list shrinks from 3 to 1 and the loop does not run at all.
      saves.push_back(l.size());
      // Write-ahead: no route of a newly listed entry exists yet when its record is stored, unless
      // it was there before.
      for (size_t i = stored.size(); i < l.size(); ++i) {
        // The fake's text for a route: LUID, network, next hop and metric, the last being the
        // bypass metric of 1.
        std::string want = std::to_string(kWifi) + " " + l[i].Prefix + " 192.168.1.1 1";
        auto routes = fake().Routes();
        bool there = std::find(routes.begin(), routes.end(), want) != routes.end();
        EXPECT_EQ(there, c.secondThere && l[i].Prefix == "162.254.192.0/21") << l[i].Prefix;
      }
      stored = l;
      return {};
    };
    auto r = detail::AddBypassOn(api, via, save, {"155.133.224.0/19", "162.254.192.0/21", "185.25.180.0/22"});
    EXPECT_EQ(r.added.size(), c.wantAdded);
    EXPECT_EQ(r.added, stored) << "the result is the stored list";
    EXPECT_EQ(saves, c.wantSaves);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r.err.ok()) << r.err.text();
    } else {
      EXPECT_THAT(r.err.text(), HasSubstr(c.wantErr));
      // ERROR_ACCESS_DENIED is code 5.
      EXPECT_THAT(r.err.text(), HasSubstr("(code 5)"));
    }
    auto routes = fake().Routes();
    // Holds in all three cases: the first network is created once, and a later refusal does not
    // take it back.
    EXPECT_EQ(std::count(routes.begin(), routes.end(), std::to_string(kWifi) + " 155.133.224.0/19 192.168.1.1 1"), 1);
  }
}

// With no gateway the routes are on-link, shown by the fake as "-". One link serves both an IPv4
// and an IPv6 network, so the next hop's family must come from each network rather than from the
// link.
TEST_F(FakeRoutes, BypassRowsCarryTheLinkGatewayAndMetric) {
  const Route via{kCable, 9, "Ethernet", ""};
  std::vector<Added> stored;
  auto r = detail::AddBypassOn(api, via,
                               [&](const std::vector<Added>& l) {
                                 stored = l;
                                 return net::Error();
                               },
                               {"155.133.224.0/19", "2a01:4f8::/32"});
  ASSERT_TRUE(r.err.ok()) << r.err.text();
  EXPECT_THAT(r.added, ElementsAre(Added{kCable, "155.133.224.0/19", ""}, Added{kCable, "2a01:4f8::/32", ""}));
  EXPECT_THAT(fake().Routes(), ElementsAre(std::to_string(kCable) + " 155.133.224.0/19 - 1",
                                           std::to_string(kCable) + " 2a01:4f8::/32 - 1"));
  {
    std::lock_guard lk(fake().mu);
    ASSERT_EQ(fake().routes.size(), 2u);
    EXPECT_EQ(fake().routes[0].Protocol, RouteProtocolNetMgmt);
    EXPECT_EQ(fake().routes[0].NextHop.si_family, AF_INET);
    EXPECT_EQ(fake().routes[1].NextHop.si_family, AF_INET6);
  }
}

// A network or gateway that does not parse fails inside the create step, after the record was
// already written. The entry must therefore be taken out of the record again, and no row may reach
// the table.
TEST_F(FakeRoutes, BadEntriesFailWithoutARoute) {
  struct Case {
    const char* network;
    const char* hop;
    const char* want;
  };
  const Case cases[] = {
      {"155.133.224.0", "192.168.1.1", "маршрут 155.133.224.0: неверная сеть"},
      {"155.133.224.0/33", "192.168.1.1", "неверная сеть"},
      {"155.133.224.0/19x", "192.168.1.1", "неверная сеть"},
      {"2a01:4f8::/129", "192.168.1.1", "неверная сеть"},
      {"155.133.224.0/19", "192.168.1.300", "неверный шлюз 192.168.1.300"},
      {"155.133.224.0/19", "fe80::1%3", "неверный шлюз"},
      {"2a01:4f8::/32", "192.168.1.1", "шлюз другого семейства адресов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    fake().ReplaceRoutes({});
    // No one-network record can have this size, so ending at 0 proves that save was called and
    // that its last call stored an empty list.
    size_t last = 99;
    SaveFn save = [&](const std::vector<Added>& l) {
      last = l.size();
      return net::Error();
    };
    auto r = detail::AddBypassOn(api, Route{kWifi, 7, "Wi-Fi", c.hop}, save, {c.network});
    EXPECT_THAT(r.err.text(), HasSubstr(c.want));
    EXPECT_TRUE(r.added.empty());
    EXPECT_EQ(last, 0u);
    EXPECT_TRUE(fake().Routes().empty());
  }
}

// Under wine and on old systems the route-editing functions are missing: an error, never an abort.
TEST_F(FakeRoutes, MissingFunctionsAreErrors) {
  fake().AddRoute(kWifi, "0.0.0.0/0", "192.168.1.1", 0);
  const std::function<void(IpHelper&)> edits[] = {
      [](IpHelper& t) { t.CreateIpForwardEntry2 = nullptr; },
      [](IpHelper& t) { t.InitializeIpForwardEntry = nullptr; },
  };
  // Either function missing is enough to refuse, since a row is initialised before it is created.
  // The error names the first network, where the work stopped.
  for (const auto& clear : edits) {
    IpHelper t = api;
    clear(t);
    // A junk entry to start with, so the list can only be empty at the end if save was really
    // called with an empty one.
    std::vector<Added> stored{{1, "x", "y"}};
    auto r = detail::AddBypassOn(t, Route{kWifi, 7, "Wi-Fi", "192.168.1.1"},
                                 [&](const std::vector<Added>& l) {
                                   stored = l;
                                   return net::Error();
                                 },
                                 {"155.133.224.0/19", "162.254.192.0/21"});
    EXPECT_THAT(r.err.text(), HasSubstr("маршрут 155.133.224.0/19: нет функции"));
    EXPECT_THAT(r.err.text(), HasSubstr("в iphlpapi.dll"));
    EXPECT_TRUE(r.added.empty());
    EXPECT_TRUE(stored.empty()) << "the record is rolled back";
  }
  {
    IpHelper t = api;
    t.CreateIpForwardEntry2 = nullptr;
    // An empty route is enough here: the functions are checked before the entry is parsed.
    auto r = detail::AddBypassOn(t, Route{}, [](const std::vector<Added>&) { return net::Error(); }, {"10.0.0.0/8"});
    EXPECT_THAT(r.err.text(), HasSubstr("CreateIpForwardEntry2"));
  }
  const std::pair<const char*, std::function<void(IpHelper&)>> lookups[] = {
      {"GetIpForwardTable2", [](IpHelper& t) { t.GetIpForwardTable2 = nullptr; }},
      {"FreeMibTable", [](IpHelper& t) { t.FreeMibTable = nullptr; }},
      {"GetIfEntry2", [](IpHelper& t) { t.GetIfEntry2 = nullptr; }},
      {"GetIpInterfaceEntry", [](IpHelper& t) { t.GetIpInterfaceEntry = nullptr; }},
      {"ConvertInterfaceLuidToAlias", [](IpHelper& t) { t.ConvertInterfaceLuidToAlias = nullptr; }},
  };
  // All five functions are checked before the table is requested, so without FreeMibTable no table
  // is obtained that could not be given back. The error must name the very function that is
  // missing.
  for (const auto& [name, clear] : lookups) {
    SCOPED_TRACE(name);
    IpHelper t = api;
    clear(t);
    auto r = detail::DefaultRouteOn(t, Family::IPv4, "tervik");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().text(), HasSubstr(std::string("нет функции ") + name));
    EXPECT_FALSE(detail::IPv6UsableOn(t, std::nullopt, "tervik"));
  }
  IpHelper t = api;
  t.GetBestRoute2 = nullptr;
  auto r = detail::RouteForOn(t, "192.168.1.5");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("GetBestRoute2"));
}

// A route is matched by adapter, network and next hop together, so the cable route to the same /19
// survives the removal of the Wi-Fi one. Entries that do not parse, mix address families or are
// gone already are passed over without stopping the rest: of seven entries three delete a route,
// and one of the four routes remains.
TEST_F(FakeRoutes, RemoveBypassDeletesWhatItCanAndSkipsTheRest) {
  fake().AddRoute(kWifi, "155.133.224.0/19", "192.168.1.1", 1);
  fake().AddRoute(kCable, "155.133.224.0/19", "10.0.0.1", 1);  // someone else's, same network
  fake().AddRoute(kCable, "10.20.0.0/16", "", 1);
  fake().AddRoute(kWifi, "2a01:4f8::/32", "fe80::1", 1);
  detail::RemoveBypassOn(api, {
                                  {kWifi, "162.254.192.0/21", "192.168.1.1"},    // gone already
                                  {kWifi, "155.133.224.0/19", "192.168.1.999"},  // next hop does not parse
                                  {kWifi, "not a network", "192.168.1.1"},
                                  {kWifi, "155.133.224.0/19", "192.168.1.1"},
                                  {kCable, "10.20.0.0/16", ""},
                                  {kWifi, "2a01:4f8::/32", "fe80::1"},
                                  {kWifi, "2a01:4f8::/32", "192.168.1.1"},  // families differ
                              });
  EXPECT_THAT(fake().Routes(), ElementsAre(std::to_string(kCable) + " 155.133.224.0/19 10.0.0.1 1"));

  // Without the delete function nothing goes, and nothing aborts.
  IpHelper t = api;
  // Removal returns at once without this function, so the remaining route is still there for the
  // look-up case that follows.
  t.DeleteIpForwardEntry2 = nullptr;
  detail::RemoveBypassOn(t, {{kCable, "155.133.224.0/19", "10.0.0.1"}});
  EXPECT_EQ(fake().Routes().size(), 1u);
  // Without the look-up the delete names the route by its key alone.
  t = api;
  t.GetIpForwardEntry2 = nullptr;
  detail::RemoveBypassOn(t, {{kCable, "155.133.224.0/19", "10.0.0.1"}});
  EXPECT_TRUE(fake().Routes().empty());
}

TEST_F(FakeRoutes, RouteForNamesTheBestRoutesAdapter) {
  fake().AddRoute(kOwn, "0.0.0.0/0", "172.19.0.1", 0);
  fake().AddRoute(kWifi, "155.133.224.0/19", "192.168.1.1", 1);
  fake().AddRoute(kCable, "2a01:4f8::/32", "fe80::1", 1);
  struct Case {
    const char* address;
    std::string want;  // alias, or a part of the error after "!"
  };
  const Case cases[] = {
      {"155.133.230.9", "Wi-Fi"},
      {"8.8.8.8", "TERVIK"},
      {"2a01:4f8::5", "Ethernet"},
      {"2a02::1", "!нет маршрута к 2a02::1"},
      {"155.133.230", "!неверный адрес"},
      {"", "!неверный адрес"},
      {"155.133.230.9/32", "!неверный адрес"},
      {" 8.8.8.8", "!неверный адрес"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = detail::RouteForOn(api, c.address);
    // The "!" marks an expected failure and is cut off before the rest is sought in the error
    // text.
    if (c.want[0] == '!') {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().text(), HasSubstr(c.want.substr(1)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Parsing and printing must agree, because a default route's next hop is kept as text and parsed
// again when a bypass route is built from it. The unspecified address becomes an empty string,
// which the create step turns back into an on-link next hop of the network's family.
TEST(AddressText, RoundTripsAndUnspecifiedIsEmpty) {
  for (const char* a : {"192.168.1.1", "10.0.0.255", "fe80::1", "2a01:4f8::5"}) {
    auto p = detail::ParseAddress(a);
    ASSERT_TRUE(p) << a;
    EXPECT_EQ(detail::AddressText(*p), a);
  }
  EXPECT_EQ(detail::AddressText(*detail::ParseAddress("0.0.0.0")), "");
  EXPECT_EQ(detail::AddressText(*detail::ParseAddress("::")), "");
  // Parsing takes the whole string or nothing: a trailing space, brackets or an interface zone
  // makes it fail instead of being dropped.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4x", "fe80::1%eth0", "[::1]", "1.2.3.4 "}) {
    EXPECT_FALSE(detail::ParseAddress(bad)) << bad;
  }
}

// The system's own table: whatever it lacks (under wine the route-editing functions) gives an
// error naming the function, and nothing aborts. Routes are only ever added where the function is
// missing, so a real machine's table is never touched.
TEST(SystemIpHelper, MissingFunctionsAnswerWithErrors) {
  const IpHelper& sys = detail::SystemIpHelper();
  EXPECT_TRUE(sys.GetIpForwardTable2) << "present since Windows Vista";
  EXPECT_TRUE(sys.GetAdaptersAddresses);
  (void)DefaultRoute();
  (void)IPv6Usable();
  (void)Foreign();
  // Either outcome is accepted, as it depends on the machine; a failure only has to carry a text.
  auto loop = RouteFor("127.0.0.1");
  if (!loop.ok()) {
    EXPECT_FALSE(loop.error().text().empty());
  }
  // Both functions must be present for a route to be created. If either is missing, the AddBypass
  // call below stops with an error before it can touch the real table.
  if (sys.CreateIpForwardEntry2 && sys.InitializeIpForwardEntry) {
    GTEST_SKIP() << "route creation is available here; it is not tried on the machine's own table";
  }
  std::vector<Added> stored;
  SaveFn save = [&](const std::vector<Added>& l) {
    stored = l;
    return net::Error();
  };
  auto r = AddBypass(Route{1, 1, "x", "192.0.2.1"}, save, {"198.51.100.0/24"});
  EXPECT_THAT(r.err.text(), HasSubstr("нет функции"));
  EXPECT_TRUE(r.added.empty());
  EXPECT_TRUE(stored.empty());
  // Nothing was added, so this only shows that removal copes with a route that is not there or a
  // delete function that is missing.
  RemoveBypass({{1, "198.51.100.0/24", "192.0.2.1"}});
}

}  // namespace
}  // namespace tervik::sysnet
