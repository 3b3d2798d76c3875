#include "client/sysnet/route.h"

#include <algorithm>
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
      if (!stored.empty()) {
        EXPECT_THAT(stored.back(), ::testing::Contains(e));
      }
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
    if (c.failSaveCall == 0) {
      EXPECT_EQ(r.added, last);
    }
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

// The tunnel's changes over scripted system steps: one record of all of them before the first, and
// after a failure one more with what was made.
TEST(AddTunnelWith, OneRecordBeforeAnyChange) {
  const net::Error boom = net::Error::New("boom");
  struct Case {
    const char* name;
    std::string failing;  // the change that fails ("rp", a network), "" for none
    size_t wantSaves;
    TunnelRecord wantRec;
  };
  const TunnelRecord all{"tervik", {"0.0.0.0/1", "128.0.0.0/1"}, {"::/1", "8000::/1"}, "eth0", 1};
  const Case cases[] = {
      {"all made", "", 1, all},
      {"rp_filter refused", "rp", 2, TunnelRecord{"tervik", {}, {}, "", -1}},
      {"second block refused", "8000::/1", 2, TunnelRecord{"tervik", {}, {"::/1"}, "eth0", 1}},
      {"second half refused", "128.0.0.0/1", 2, TunnelRecord{"tervik", {"0.0.0.0/1"}, {"::/1", "8000::/1"}, "eth0", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TunnelRecord> stored;
    std::vector<std::string> made;
    // Write-ahead: the change is listed by the last record stored before it is made.
    auto change = [&](const std::string& what, bool listed) -> net::Error {
      EXPECT_TRUE(listed) << what << " made before it was recorded";
      if (what == c.failing) return boom;
      made.push_back(what);
      return {};
    };
    auto has = [&](const std::vector<std::string> TunnelRecord::*field, const std::string& n) {
      return !stored.empty() && std::count((stored.back().*field).begin(), (stored.back().*field).end(), n) == 1;
    };
    TunnelOps ops;
    ops.waitDevice = [](const std::string&) { return net::Error(); };
    ops.strictRP = [](const std::string&) { return net::Result<int>(1); };
    ops.setRP = [&](const std::string& link, int) {
      return change("rp", !stored.empty() && stored.back().RPLink == link && stored.back().RPOld == 1);
    };
    ops.addBlock = [&](const std::string& n) { return change(n, has(&TunnelRecord::Blocked, n)); };
    ops.removeBlock = [](const std::string&) {};
    ops.addRoute = [&](const std::string&, const std::string& n) { return change(n, has(&TunnelRecord::Routes, n)); };
    ops.ipv6On = [] { return true; };
    TunnelResult got = AddTunnelWith(
        {"tervik", "eth0", false}, {},
        [&](const TunnelRecord& r) {
          stored.push_back(r);
          return net::Error();
        },
        ops);
    EXPECT_EQ(got.err.ok(), c.failing.empty()) << got.err.text();
    ASSERT_EQ(stored.size(), c.wantSaves);
    EXPECT_EQ(stored.front(), all) << "the first record lists every change";
    EXPECT_EQ(got.rec, c.wantRec);
    EXPECT_EQ(stored.back(), got.rec) << "the record ends as what was made";
  }
}

}  // namespace
}  // namespace tervik::sysnet
