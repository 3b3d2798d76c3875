#include "client/sysnet/route.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tervik::sysnet {
namespace {

TEST(RouteKey, LuidAndNextHop) {
  EXPECT_EQ((Route{1688849860263936, 7, "Wi-Fi", "192.168.1.1"}.Key()), "1688849860263936|192.168.1.1");
  EXPECT_EQ((Route{3, 3, "wwan0", ""}.Key()), "3|");
  EXPECT_EQ((Route{2, 2, "eth0", "fe80::1"}.Key()), "2|fe80::1");
}

TEST(AddedJson, KeysInOrderAndMistypedFieldsKept) {
  Added a{5, "155.133.224.0/19", "10.0.0.1"};
  EXPECT_EQ(core::Dump(core::Json(a)), R"({"luid":5,"prefix":"155.133.224.0/19","nextHop":"10.0.0.1"})");

  Added b{9, "old/32", "1.1.1.1"};
  from_json(core::Json::parse(R"({"luid":"x","prefix":"10.0.0.0/8","extra":1})"), b);
  EXPECT_EQ(b, (Added{9, "10.0.0.0/8", "1.1.1.1"}));
  EXPECT_EQ(core::Json::parse(R"([{"luid":1,"prefix":"p","nextHop":"h"}])").get<std::vector<Added>>(),
            (std::vector<Added>{{1, "p", "h"}}));
}

// The write-ahead rules, over a scripted route creator: one record of every network before the
// first route, one more only when a route is refused.
TEST(AddBypassWith, WriteAheadAndRollback) {
  const net::Error boom = net::Error::New("boom");
  const net::Error disk = net::Error::New("disk full");
  struct Case {
    const char* name;
    net::Error createSecond;  // what creating the second network answers
    int failSaveCall;         // 1-based save call that fails, 0 for none
    size_t wantAdded;
    std::vector<size_t> wantSaves;  // sizes of the lists given to save, in order
    std::vector<std::string> wantCreated;
    std::string wantErr;
  };
  const Case cases[] = {
      {"all created", {}, 0, 3, {3}, {"A", "B", "C"}, ""},
      {"second already there", ErrRouteExists(), 0, 3, {3}, {"A", "B", "C"}, ""},
      {"second refused", boom, 0, 1, {3, 1}, {"A", "B"}, "маршрут B: boom"},
      {"second refused, the shorter list not stored", boom, 2, 1, {3, 1}, {"A", "B"}, "маршрут B: boom"},
      {"first save fails", {}, 1, 0, {3}, {}, "disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> saves;
    std::vector<std::vector<Added>> stored;
    std::vector<std::string> created;
    SaveFn save = [&](const std::vector<Added>& l) -> net::Error {
      saves.push_back(l.size());
      if (static_cast<int>(saves.size()) == c.failSaveCall) return disk;
      stored.push_back(l);
      return {};
    };
    Route via{4, 4, "eth0", "10.0.0.1"};
    auto r = AddBypassWith(via, save, {"A", "B", "C"}, [&](const Added& e) -> net::Error {
      EXPECT_EQ(e.LUID, 4u);
      EXPECT_EQ(e.NextHop, "10.0.0.1");
      // Write-ahead: the stored record lists the route before it is created.
      EXPECT_FALSE(stored.empty());
      if (!stored.empty()) EXPECT_THAT(stored.back(), ::testing::Contains(e));
      created.push_back(e.Prefix);
      return e.Prefix == "B" ? c.createSecond : net::Error();
    });
    EXPECT_EQ(r.added.size(), c.wantAdded);
    EXPECT_EQ(saves, c.wantSaves);
    EXPECT_EQ(created, c.wantCreated);
    EXPECT_EQ(r.err.text(), c.wantErr);
    if (c.createSecond == boom) {
      EXPECT_TRUE(r.err.Is(boom));
    }
    // Every route of the result is in the last list stored, so a crash now loses none of them.
    const std::vector<Added> last = stored.empty() ? std::vector<Added>{} : stored.back();
    for (const Added& a : r.added) EXPECT_THAT(last, ::testing::Contains(a));
    if (c.failSaveCall == 0) EXPECT_EQ(r.added, last);
  }
  std::vector<size_t> saves;
  auto none = AddBypassWith(
      Route{},
      [&](const std::vector<Added>& l) {
        saves.push_back(l.size());
        return net::Error();
      },
      {}, [](const Added&) { return net::Error(); });
  EXPECT_TRUE(none.err.ok());
  EXPECT_TRUE(saves.empty()) << "no networks, nothing to write";
}

}  // namespace
}  // namespace tervik::sysnet
