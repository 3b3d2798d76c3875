#include "client/ipc/share.h"

#include <gtest/gtest.h>

namespace tervik::ipc {
namespace {

TEST(SubordinateIds, ParsesMergesAndSkipsMalformedLines) {
  struct Case {
    const char* text;
    IdRanges want;
  };
  const Case cases[] = {
      {"", {}},
      {"alice:100000:65536\n", {{100000, 165536}}},
      {"alice:100000:65536\r\nbob:165536:10 \n", {{100000, 165546}}},  // touching ranges join
      {"bob:300:10\nalice:100:10\n", {{100, 110}, {300, 310}}},
      {"a:100:50\nb:120:10\n", {{100, 150}}},  // one inside the other
      {"no colons\na:1\na:x:5\na:5:\na:5:0\na:5:-1\na:99999999999:1\n", {}},
      {"a:4294967295:4294967295", {{4294967295u, 8589934590u}}},
      {"a:10:5", {{10, 15}}},  // no final line feed
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSubordinateIds(c.text), c.want) << c.text;
}

TEST(SubordinateIds, EveryUidOfARangeIsOnePeerAboveAllUids) {
  const IdRanges r = ParseSubordinateIds("a:100000:65536\nb:300000:10\n");
  EXPECT_EQ(PeerOf(r, 1000), 1000u);
  EXPECT_EQ(PeerOf(r, 99999), 99999u);
  EXPECT_EQ(PeerOf(r, 100000), PeerOf(r, 165535));
  EXPECT_GT(PeerOf(r, 100000), uint64_t(UINT32_MAX));
  EXPECT_EQ(PeerOf(r, 165536), 165536u);
  EXPECT_NE(PeerOf(r, 300000), PeerOf(r, 100000));
  EXPECT_EQ(PeerOf({}, 4294967295u), 4294967295u);
}

TEST(Places, OnePeerNeverTakesMoreThanItsShare) {
  Places<int> p(4, 2, 10);
  EXPECT_TRUE(p.TryTake(1));
  EXPECT_TRUE(p.TryTake(1));
  EXPECT_FALSE(p.TryTake(1));  // its share is taken, places remain for others
  EXPECT_TRUE(p.TryTake(2));
  p.Wait(1, 11);
  EXPECT_FALSE(p.Admit());  // peer 1 is at its share
  p.Release(1);
  EXPECT_EQ(p.Admit(), 11);
  EXPECT_EQ(p.active(), 3u);
}

TEST(Places, NewcomersQueueBehindTheirOwnPeersWaiters) {
  Places<int> p(2, 2, 10);
  EXPECT_TRUE(p.TryTake(1));
  EXPECT_TRUE(p.TryTake(1));
  p.Wait(1, 13);
  p.Release(1);
  EXPECT_FALSE(p.TryTake(1));  // 13 came first
  EXPECT_EQ(p.Admit(), 13);
}

TEST(Places, FreePlacesGoRoundThePeers) {
  Places<int> p(1, 1, 10);
  ASSERT_TRUE(p.TryTake(5));
  for (int i = 0; i < 3; ++i) p.Wait(1, 10 + i);
  for (int i = 0; i < 3; ++i) p.Wait(2, 20 + i);
  p.Wait(3, 30);
  std::vector<int> order;
  uint64_t holder = 5;
  for (int i = 0; i < 7; ++i) {
    p.Release(holder);
    auto next = p.Admit();
    ASSERT_TRUE(next);
    order.push_back(*next);
    holder = uint64_t(*next / 10);
  }
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30, 11, 21, 12, 22}));
  EXPECT_EQ(p.waiting(), 0u);
}

TEST(Places, AFullLineTakesFromTheLongestOtherLine) {
  Places<int> p(1, 1, 4);
  ASSERT_TRUE(p.TryTake(9));
  p.Wait(1, 10);
  p.Wait(1, 11);
  p.Wait(1, 12);
  auto spot = p.Wait(2, 20);
  ASSERT_TRUE(p.LineFull());
  EXPECT_EQ(p.Victim(2), 12);  // the newest of peer 1's longer line
  EXPECT_EQ(p.Victim(3), 12);
  EXPECT_FALSE(p.Victim(1));  // its own line is the longest: the newcomer goes
  p.Leave(2, spot);
  EXPECT_FALSE(p.LineFull());
  p.Leave(1, p.Wait(1, 14));  // a waiter that goes leaves the others in order
  p.Release(9);
  EXPECT_EQ(p.Admit(), 10);
}

TEST(Places, EqualLinesGiveNothingUp) {
  Places<int> p(1, 1, 2);
  ASSERT_TRUE(p.TryTake(9));
  p.Wait(1, 10);
  p.Wait(2, 20);
  EXPECT_EQ(p.Victim(3), 10);  // a newcomer with no line takes from the first longest
  EXPECT_FALSE(p.Victim(1));
  EXPECT_FALSE(p.Victim(2));
}

}  // namespace
}  // namespace tervik::ipc
