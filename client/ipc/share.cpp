/*
 * Turns subordinate-id text into sorted, disjoint uid ranges, and maps a uid to the key its peer
 * is counted under. PeerOf's binary search relies on the order and merging ParseSubordinateIds
 * leaves.
 */
#include "client/ipc/share.h"

#include <algorithm>

namespace tervik::ipc {

namespace {

bool number(std::string_view t, uint64_t& v) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  // Ten digits are enough for UINT32_MAX and cannot overflow v before the final range check.
  if (t.empty() || t.size() > 10) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return v <= UINT32_MAX;
}

}  // namespace

IdRanges ParseSubordinateIds(std::string_view text) {
  IdRanges out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    auto a = line.find(':');
    auto b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    uint64_t first = 0, count = 0;
    if (!number(line.substr(a + 1, b - a - 1), first) || !number(line.substr(b + 1), count) || count == 0) {
      continue;
    }
    out.emplace_back(first, first + count);
  }
  std::sort(out.begin(), out.end());
  IdRanges merged;
  for (const auto& r : out) {
    // Sorted by start, a range can only touch or overlap the last merged one; max keeps the outer
    // end when it lies inside.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

uint64_t PeerOf(const IdRanges& ranges, uint32_t uid) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), uint64_t(uid),
                             [](uint64_t u, const IdRanges::value_type& r) { return u < r.first; });
  // The candidate is the last range starting at or below uid. With 100000:65536, uid 165535 gives
  // 2^32 + 100000, while 165536 stays itself.
  if (it != ranges.begin() && uint64_t(uid) < std::prev(it)->second) {
    return (uint64_t(1) << 32) | std::prev(it)->first;
  }
  return uid;
}

}  // namespace tervik::ipc
