/*
 * Checks the protocol ranks and the order of candidates with tables of cases. Each ordering case
 * gives profiles, pings and sick marks and names the exact list of IDs expected, so a profile
 * wrongly kept or left out fails as surely as a wrong order. Time is passed in, so nothing waits
 * for a mark to expire.
 */
#include "client/core/choice.h"

#include <gtest/gtest.h>

namespace tervik::core {
namespace {

Profile prof(std::string id, std::string proto, bool exit = false) {
  Profile p;
  p.ID = std::move(id);
  p.Proto = std::move(proto);
  p.Exit = exit;
  return p;
}

// Any text in Unusable shuts a profile out; Candidates tests just whether it is empty, so the
// wording does not matter.
Profile refused(std::string id, std::string proto) {
  Profile p = prof(std::move(id), std::move(proto));
  p.Unusable = "открытый ключ REALITY неверен";
  return p;
}

// One moment shared by the marks and the call, so a mark can be set to exactly now and the
// boundary tested.
const SickClock::time_point kNow = SickClock::now();

// The label must begin with the protocol's name: "shadowsocks-2022" ranks 2, while " VLESS" with
// its leading blank falls to 3.
TEST(ProtoRank, ByLabelPrefixWithoutCase) {
  const std::pair<const char*, int> cases[] = {
      {"VLESS", 0},     {"vless reality", 0}, {"VLESS Reality", 0},    {"Hysteria", 1},
      {"HYSTERIA2", 1}, {"Shadowsocks", 2},   {"shadowsocks-2022", 2}, {"", 3},
      {"Reality", 3},   {"Германия", 3},      {" VLESS", 3},
  };
  for (const auto& [label, rank] : cases) EXPECT_EQ(protoRank(prof("x", label)), rank) << label;
}

TEST(Candidates, Ordering) {
  struct Case {
    std::string name;
    std::vector<Profile> profiles;
    Measurements pings;
    SickMarks sick;
    std::vector<std::string> want;
  };
  // Protocols are interleaved on purpose, so list order alone cannot give the expected result; x1
  // is an exit and should never appear.
  const std::vector<Profile> mixed = {prof("s1", "Shadowsocks"), prof("v1", "VLESS"),   prof("o1", "WireGuard"),
                                      prof("h1", "Hysteria"),    prof("v2", "VLESS"),   prof("s2", "Shadowsocks"),
                                      prof("x1", "VLESS", true), prof("h2", "Hysteria")};
  const std::vector<Profile> three = {prof("v-unmeasured", "VLESS"), prof("h-fast", "Hysteria"),
                                      prof("v-slow", "VLESS")};
  // In the failed-and-sick case v1 has ping -1 and h1 a mark ten minutes ahead. The healthy ones
  // come first by rank, with s2 at 50 ms ahead of the unmeasured s1, then v1, then h1. In the case
  // of past marks, v-slow is marked until exactly kNow and still counts as healthy.
  const Case cases[] = {
      {"unmeasured: by protocol, then list order; exit profiles never",
       mixed,
       {},
       {},
       {"v1", "v2", "h1", "h2", "s1", "s2", "o1"}},
      {"measured before unmeasured within a protocol, protocol first",
       three,
       {{"v-slow", 300}, {"h-fast", 20}},
       {},
       {"v-slow", "v-unmeasured", "h-fast"}},
      {"faster first, equal keeps list order",
       {prof("a", "VLESS"), prof("b", "VLESS"), prof("c", "VLESS"), prof("d", "VLESS")},
       {{"a", 90}, {"b", 40}, {"c", 90}, {"d", 40}},
       {},
       {"b", "d", "a", "c"}},
      {"failed after every good profile, before the sick",
       mixed,
       {{"v1", -1}, {"s2", 50}},
       {{"h1", kNow + std::chrono::minutes(10)}},
       {"v2", "h2", "s2", "s1", "o1", "v1", "h1"}},
      {"a sick mark in the past counts as healthy",
       three,
       {},
       {{"v-unmeasured", kNow - std::chrono::seconds(1)}, {"v-slow", kNow}},
       {"v-unmeasured", "v-slow", "h-fast"}},
      {"sick beats failed and keeps its own order",
       three,
       {{"v-unmeasured", -1}, {"h-fast", -1}, {"v-slow", 10}},
       {{"v-slow", kNow + std::chrono::seconds(1)}, {"h-fast", kNow + std::chrono::seconds(1)}},
       {"v-unmeasured", "v-slow", "h-fast"}},
      {"entries of unknown IDs change nothing",
       three,
       {{"gone", 5}},
       {{"gone", kNow + std::chrono::hours(1)}},
       {"v-unmeasured", "v-slow", "h-fast"}},
      {"only exit profiles", {prof("x1", "VLESS", true), prof("x2", "VLESS", true)}, {}, {}, {}},
      {"a profile the engine would refuse never, however fast",
       {prof("v1", "VLESS"), refused("v2", "VLESS"), prof("h1", "Hysteria"), refused("s1", "Shadowsocks")},
       {{"v2", 5}, {"s1", 5}, {"v1", 300}},
       {},
       {"v1", "h1"}},
      {"only refused profiles", {refused("v1", "VLESS"), refused("h1", "Hysteria")}, {}, {}, {}},
      {"no profiles", {}, {{"a", 1}}, {}, {}},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the line number is the same for the whole table.
    EXPECT_EQ(Candidates(c.profiles, c.pings, c.sick, kNow), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tervik::core
