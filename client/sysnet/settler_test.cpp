#include "client/sysnet/watch.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tervik::sysnet {
namespace {

using namespace std::chrono_literals;

// --- the settle rules, on made-up times ---

// A source's view of a Settler: messages at given offsets, checks where it would wake.
struct FakeSource {
  Settler::TimePoint t0 = Settler::Clock::now();
  Settler s{3000ms, "2|192.168.1.1"};
  Settler::TimePoint at(std::chrono::milliseconds ms) { return t0 + ms; }
};

TEST(Settler, BurstSettlesIntoOneCheckAfterTheLastMessage) {
  FakeSource f;
  // Ten messages within one second.
  for (int i = 0; i < 10; ++i) f.s.kick(f.at(i * 100ms));
  EXPECT_EQ(f.s.waitMs(f.at(900ms)), 3000);
  EXPECT_FALSE(f.s.due(f.at(3899ms))) << "3 s after the first is not 3 s after the last";
  EXPECT_EQ(f.s.waitMs(f.at(3899ms)), 1);
  EXPECT_TRUE(f.s.due(f.at(3900ms)));
  EXPECT_FALSE(f.s.due(f.at(3901ms))) << "one check per burst";
  EXPECT_FALSE(f.s.due(f.at(60s)));
  EXPECT_EQ(f.s.waitMs(f.at(60s)), -1);
}

TEST(Settler, WaitIsRoundedUpAndNothingPendingWaitsForMessagesOnly) {
  FakeSource f;
  EXPECT_EQ(f.s.waitMs(f.at(0ms)), -1);
  EXPECT_FALSE(f.s.due(f.at(1h)));
  f.s.kick(f.at(0ms));
  // Waking a little early would find nothing due, so the wait never rounds down.
  EXPECT_EQ(f.s.waitMs(f.at(0ms) + std::chrono::microseconds(1500)), 2999);
  EXPECT_EQ(f.s.waitMs(f.at(3000ms)), 0);
  EXPECT_EQ(f.s.waitMs(f.at(5000ms)), 0) << "a late wake-up checks at once";
  EXPECT_TRUE(f.s.due(f.at(5000ms)));
}

TEST(Settler, OnlyADifferentKeyIsAChange) {
  FakeSource f;
  struct Step {
    const char* key;
    bool changed;
  } steps[] = {
      {"2|192.168.1.1", false},   // the same adapter and gateway
      {"2|192.168.1.254", true},  // another gateway
      {"2|192.168.1.254", false},
      {"", true},  // the network is lost
      {"", false},
      {"3|10.0.0.1", true},  // and comes back elsewhere
  };
  for (const auto& st : steps) EXPECT_EQ(f.s.changed(st.key), st.changed) << st.key;
}

}  // namespace
}  // namespace tervik::sysnet
