/*
 * Checks the Windows DNS guard by comparing the calls it makes, logged as lines of text, with the
 * exact order expected. The fixture's tests give a WfpGuard the function table of a fake filtering
 * platform, which records calls, holds the added filters and can be told which adapters exist and
 * which calls fail. A guard goes through Install, then TunnelUp once the adapter exists, then
 * Remove; the tests cut into that path with failures, repeats and a changed adapter. The fake is
 * shared, so it has to be reset between tests and between the cases of a loop.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/sysnet/dnsguard.h"
#include "client/sysnet/wfp_fake_windows.h"
#include "client/sysnet/wfp_windows.h"

namespace tervik::sysnet {
namespace {

using detail::WfpGuard;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeWfp;
using ::testing::HasSubstr;

// The log prints this number in decimal, so the "if=" strings in the expected lines must change
// together with it.
constexpr uint64_t kTun = 1689949404758016;
constexpr uint64_t kTunAgain = 1689949404758017;  // the adapter a later engine makes
// kInstall spells the same path out again in its appid and app= lines; the two must stay equal.
const char* const kEngine = "C:\\Program Files\\tervik\\xray.exe";

// Tunnel and Group keep their defaults; the default adapter name is the "tervik" that the tests
// register in the fake.
GuardSpec Spec(bool v6) {
  GuardSpec s;
  s.IPv6 = v6;
  s.Engine = kEngine;
  return s;
}

// What installing writes, in order: the permits before the blocks.
const std::vector<std::string> kInstall = {
    "open dynamic wait=5000",
    "sublayer w=65535",
    "appid C:\\Program Files\\tervik\\xray.exe",
    "add v4 permit 15 loopback",
    "add v4 permit 15 app=C:\\Program Files\\tervik\\xray.exe",
    "add v6 permit 15 loopback",
    "add v6 permit 15 app=C:\\Program Files\\tervik\\xray.exe",
    "add v4 block 1 udp tcp port=53 port=853",
    "add v6 block 1 udp tcp port=53 port=853",
};

class WfpGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().Reset(); }
  void TearDown() override { fake().Reset(); }
  static FakeWfp& fake() { return FakeWfp::Get(); }
  // The log from line first on: a test notes the log's size before a step and passes it here to
  // see that step's calls alone. The min keeps the start inside the log, so a position past the
  // end gives an empty list.
  static std::vector<std::string> From(size_t first) {
    auto log = fake().Log();
    return {log.begin() + std::min(first, log.size()), log.end()};
  }

  // Googletest makes a new fixture object for each test, so a test may change this table before
  // building its guard without affecting the others.
  detail::Wfp api = FakeWfp::Table();
};

TEST_F(WfpGuardTest, InstallsTheBaseThenTheTunnelPermitAndRemovesAll) {
  struct Case {
    bool v6;
    std::vector<std::string> tunnel;  // what the adapter's permits add
  };
  const Case cases[] = {
      // Without IPv6 in the tunnel, IPv6 DNS through the adapter stays blocked too.
      {false, {"luid tervik", "add v4 permit 15 if=1689949404758016"}},
      {true, {"luid tervik", "add v4 permit 15 if=1689949404758016", "add v6 permit 15 if=1689949404758016"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v6 ? "IPv6" : "IPv4 only");
    // Without this the second case would find the first one's log and adapter still there, and the
    // comparison with kInstall would fail.
    fake().Reset();
    WfpGuard g(api);
    ASSERT_TRUE(g.Install(Spec(c.v6)).ok());
    EXPECT_THAT(fake().Log(), ElementsAreArray(kInstall));
    // Two permits and one block for each of the two IP families, whether or not the tunnel carries
    // IPv6.
    EXPECT_EQ(fake().Filters().size(), 6u);
    EXPECT_FALSE(g.InPlace()) << "DNS through the tunnel is blocked until the adapter's permit";

    fake().adapters[L"tervik"] = kTun;
    ASSERT_TRUE(g.TunnelUp().ok());
    EXPECT_THAT(From(kInstall.size()), ElementsAreArray(c.tunnel));
    EXPECT_TRUE(g.InPlace());

    size_t before = fake().Log().size();
    ASSERT_TRUE(g.Remove().ok());
    std::vector<std::string> removal;
    // Newest first: with IPv6, "add v6 permit 15 if=..." becomes "delete v6 permit 15 if=...",
    // then the v4 line follows. substr(4) cuts off "add ", and rend() - 1 leaves out the "luid
    // tervik" lookup, which added no filter.
    for (auto it = c.tunnel.rbegin(); it != c.tunnel.rend() - 1; ++it) removal.push_back("delete " + it->substr(4));
    for (size_t i = kInstall.size() - 1; i >= 3; --i) removal.push_back("delete " + kInstall[i].substr(4));
    removal.push_back("delete sublayer");
    removal.push_back("close");
    EXPECT_THAT(From(before), ElementsAreArray(removal));
    EXPECT_TRUE(fake().Empty());
    EXPECT_FALSE(g.InPlace());
    ASSERT_TRUE(g.Remove().ok()) << "twice is harmless";
  }
}

TEST_F(WfpGuardTest, AFailingInstallLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeWfp&)> fail;
    size_t calls;       // log lines before the rollback
    std::string error;  // a part of the error text
  };
  const Case cases[] = {
      {"the session", [](FakeWfp& f) { f.openError = ERROR_ACCESS_DENIED; }, 1, "фильтр Windows не открылся"},
      {"the sublayer", [](FakeWfp& f) { f.sublayerError = testing::kFwpAlreadyExists; }, 2, "подслой"},
      {"the engine's app id", [](FakeWfp& f) { f.appIdError = ERROR_FILE_NOT_FOUND; }, 3, "нет программы ядра"},
      {"the first permit", [](FakeWfp& f) { f.addFails[1] = ERROR_NOT_ENOUGH_MEMORY; }, 4, "правило фильтра"},
      {"the IPv6 engine permit", [](FakeWfp& f) { f.addFails[4] = ERROR_NOT_ENOUGH_MEMORY; }, 7, "правило фильтра"},
      {"the last block", [](FakeWfp& f) { f.addFails[6] = ERROR_NOT_ENOUGH_MEMORY; }, 9, "правило фильтра"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().Reset();
    c.fail(fake());
    WfpGuard g(api);
    net::Error e = g.Install(Spec(true));
    ASSERT_FALSE(e.ok());
    EXPECT_THAT(e.text(), HasSubstr(c.error));
    auto log = fake().Log();
    ASSERT_GE(log.size(), c.calls);
    // The failing call is logged as well, so it is the last of the lines compared here.
    EXPECT_TRUE(std::equal(log.begin(), log.begin() + c.calls, kInstall.begin()));
    // What was added goes again, newest first; then the sublayer and the session.
    std::vector<std::string> rollback;
    // With one call the session never opened, so there is nothing to close, and calls - 2 would
    // wrap around in size_t.
    if (c.calls > 1) {
      // Index calls - 1 is the call that failed, so undoing starts one before it: for calls = 7,
      // indexes 5, 4 and 3 are deleted. The sublayer is deleted only if its own add, the second
      // call, succeeded.
      for (size_t i = c.calls - 2; i >= 3; --i) rollback.push_back("delete " + kInstall[i].substr(4));
      if (c.calls > 2) rollback.push_back("delete sublayer");
      rollback.push_back("close");
    }
    EXPECT_THAT(From(c.calls), ElementsAreArray(rollback));
    EXPECT_TRUE(fake().Empty()) << "nothing open, no filter, the app id freed";
    EXPECT_FALSE(g.InPlace());
    // The adapter exists now, so a missing adapter cannot be the reason TunnelUp fails.
    fake().adapters[L"tervik"] = kTun;
    EXPECT_FALSE(g.TunnelUp().ok()) << "no guard to add to";
  }
}

TEST_F(WfpGuardTest, TheEnginePathIsLookedUpInTheSystemsForm) {
  WfpGuard g(api);
  GuardSpec s = Spec(false);
  s.Engine = "C:/Program Files/tervik/xray.exe";  // as the engine's launcher joins its folder
  ASSERT_TRUE(g.Install(s).ok());
  EXPECT_EQ(fake().Log()[2], kInstall[2]);
}

TEST_F(WfpGuardTest, AMissingFunctionIsNamed) {
  api.FilterGetById = nullptr;
  WfpGuard g(api);
  EXPECT_EQ(g.Install(Spec(false)).text(),
            "нет функции FwpmFilterGetById0 в fwpuclnt.dll: эта версия Windows её не поддерживает");
  // The table is checked before the session opens, so there is nothing to roll back.
  EXPECT_TRUE(fake().Log().empty());
}

TEST_F(WfpGuardTest, RefusesASpecWithoutEngineOrAdapter) {
  for (auto spec : {GuardSpec{"", false, kEngineGroup, kEngine}, GuardSpec{"tervik", false, kEngineGroup, ""}}) {
    WfpGuard g(api);
    EXPECT_FALSE(g.Install(spec).ok());
    EXPECT_TRUE(fake().Log().empty()) << "nothing opened";
  }
}

TEST_F(WfpGuardTest, TheTunnelPermitFollowsTheAdapter) {
  WfpGuard g(api);
  EXPECT_THAT(g.TunnelUp().text(), HasSubstr("не установлена"));
  ASSERT_TRUE(g.Install(Spec(false)).ok());

  // The engine has not made its adapter yet.
  net::Error e = g.TunnelUp();
  EXPECT_THAT(e.text(), HasSubstr("нет адаптера tervik"));
  // A failed lookup leaves the base filters standing, so DNS stays blocked while the adapter is
  // awaited.
  EXPECT_EQ(fake().Filters().size(), 6u);

  fake().adapters[L"tervik"] = kTun;
  ASSERT_TRUE(g.TunnelUp().ok());
  size_t before = fake().Log().size();
  ASSERT_TRUE(g.TunnelUp().ok());
  EXPECT_THAT(From(before), ElementsAre("luid tervik")) << "the same adapter changes nothing";

  // A rebuild's engine makes the adapter anew: the new permit stands before the old goes.
  fake().adapters[L"tervik"] = kTunAgain;
  ASSERT_TRUE(g.TunnelUp().ok());
  // before + 1 skips the lookup logged by the previous, unchanged TunnelUp.
  EXPECT_THAT(From(before + 1), ElementsAre("luid tervik", "add v4 permit 15 if=1689949404758017",
                                            "delete v4 permit 15 if=1689949404758016"));
  EXPECT_TRUE(g.InPlace());
  // Six base filters and one IPv4 permit: the old adapter's permit is not left behind.
  EXPECT_EQ(fake().Filters().size(), 7u);
}

TEST_F(WfpGuardTest, AFailingTunnelPermitKeepsTheOldOne) {
  WfpGuard g(api);
  ASSERT_TRUE(g.Install(Spec(true)).ok());
  fake().adapters[L"tervik"] = kTun;
  ASSERT_TRUE(g.TunnelUp().ok());

  fake().adapters[L"tervik"] = kTunAgain;
  // Install makes adds 1 to 6 and the first TunnelUp 7 and 8, so the second TunnelUp makes 9 for
  // IPv4 and 10 for IPv6.
  fake().addFails[10] = ERROR_NOT_ENOUGH_MEMORY;  // the new adapter's IPv6 permit
  size_t before = fake().Log().size();
  EXPECT_FALSE(g.TunnelUp().ok());
  EXPECT_THAT(From(before),
              ElementsAre("luid tervik", "add v4 permit 15 if=1689949404758017", "add v6 permit 15 if=1689949404758017",
                          "delete v4 permit 15 if=1689949404758017"));
  EXPECT_TRUE(g.InPlace()) << "the old adapter's permits stand";
  // The next attempt moves them.
  ASSERT_TRUE(g.TunnelUp().ok());
  // Six base filters and the new adapter's two permits; the retry's adds are numbers 11 and 12,
  // which do not fail.
  EXPECT_EQ(fake().Filters().size(), 8u);
}

TEST_F(WfpGuardTest, InstallingAgainReplacesTheGuard) {
  WfpGuard g(api);
  ASSERT_TRUE(g.Install(Spec(false)).ok());
  fake().adapters[L"tervik"] = kTun;
  ASSERT_TRUE(g.TunnelUp().ok());
  size_t before = fake().Log().size();
  ASSERT_TRUE(g.Install(Spec(true)).ok());
  auto log = From(before);
  // Ending the old session takes nine lines: seven filter deletions (the tunnel permit and six
  // base filters) at 0 to 6, then the sublayer and the close.
  ASSERT_GE(log.size(), 9u);
  // The sublayer's key is fixed: the old session ends before the new one opens.
  EXPECT_EQ(log[7], "delete sublayer");
  EXPECT_EQ(log[8], "close");
  EXPECT_THAT(std::vector<std::string>(log.begin() + 9, log.end()), ElementsAreArray(kInstall));
  EXPECT_EQ(fake().Filters().size(), 6u);
  EXPECT_FALSE(g.InPlace()) << "the new session has no tunnel permit yet";
}

TEST_F(WfpGuardTest, InPlaceAsksTheEngine) {
  WfpGuard g(api);
  ASSERT_TRUE(g.Install(Spec(false)).ok());
  fake().adapters[L"tervik"] = kTun;
  ASSERT_TRUE(g.TunnelUp().ok());
  ASSERT_TRUE(g.InPlace());
  // Another administrator's tool deletes one of the blocks.
  auto filters = fake().Filters();
  ASSERT_THAT(filters[5], HasSubstr("v6 block"));
  // The fake's text for a filter begins with its id, and stoull stops at the first character that
  // is not a digit.
  fake().Drop(std::stoull(filters[5]));
  EXPECT_FALSE(g.InPlace());
  ASSERT_TRUE(g.Remove().ok());
  EXPECT_TRUE(fake().Empty()) << "a filter already gone does not stop the rest of the removal";
}

TEST(DNSGuardWindows, TheSystemTableHasEveryFunction) {
  // Wine's filtering platform only pretends, so the system's functions are checked for presence
  // only; what they do needs a real Windows machine.
  const detail::Wfp& t = detail::SystemWfp();
  EXPECT_TRUE(t.EngineOpen && t.EngineClose && t.SubLayerAdd && t.SubLayerDeleteByKey && t.FilterAdd &&
              t.FilterDeleteById && t.FilterGetById && t.GetAppIdFromFileName && t.FreeMemory &&
              t.ConvertInterfaceAliasToLuid);
  EXPECT_FALSE(RunNft(RemoveRules()).ok());
}

}  // namespace
}  // namespace tervik::sysnet
