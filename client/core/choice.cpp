/*
 * Orders the profiles that may be chosen automatically, best first. Each one goes into one of
 * three groups, healthy, failed or sick, and the groups are sorted by the same comparison and
 * joined in that order. So health outweighs protocol, and protocol outweighs latency.
 */
#include "client/core/choice.h"

#include <algorithm>

#include "client/net/text.h"

namespace tervik::core {

namespace {

struct c {
  Profile p;
  int ping = 0;
  size_t pos = 0;
  int rank = 0;
};

}  // namespace

int protoRank(const Profile& p) {
  std::string proto = net::ToLower(p.Proto);
  if (proto.starts_with("vless")) return 0;
  if (proto.starts_with("hysteria")) return 1;
  if (proto.starts_with("shadowsocks")) return 2;
  return 3;
}

std::vector<std::string> Candidates(const std::vector<Profile>& profiles, const Measurements& pings,
                                    const SickMarks& sick, SickClock::time_point now) {
  std::vector<c> good, failed, ill;
  for (size_t i = 0; i < profiles.size(); ++i) {
    const Profile& p = profiles[i];
    // Exit countries are chosen only by hand; a profile the engine would refuse never.
    if (p.Exit || !p.Unusable.empty()) continue;
    c cand{p.Public(), 0, i, protoRank(p)};
    if (auto it = pings.find(p.ID); it != pings.end()) cand.ping = it->second;
    // Sick is tested before failed, so a profile that is both lands in the last group. A mark
    // equal to now has already run out.
    if (auto it = sick.find(p.ID); it != sick.end() && now < it->second) {
      ill.push_back(std::move(cand));
    } else if (cand.ping < 0) {
      failed.push_back(std::move(cand));
    } else {
      good.push_back(std::move(cand));
    }
  }
  auto before = [](const c& a, const c& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    // Only a positive ping counts as measured. Without this step an unmeasured 0 would sort ahead
    // of a real 20 ms.
    bool am = a.ping > 0, bm = b.ping > 0;
    if (am != bm) return am;
    if (a.ping != b.ping) return a.ping < b.ping;
    // The list position settles ties, so equal profiles keep the order they were given in.
    return a.pos < b.pos;
  };
  std::vector<std::string> ids;
  ids.reserve(good.size() + failed.size() + ill.size());
  for (auto* group : {&good, &failed, &ill}) {
    std::stable_sort(group->begin(), group->end(), before);
    for (const c& x : *group) ids.push_back(x.p.ID);
  }
  return ids;
}

}  // namespace tervik::core
