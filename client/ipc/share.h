// How the service's places are shared among its peers. Plain bookkeeping with no socket in it, so
// the rules read (and test) the same whatever transport carries the connections.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tervik::ipc {

// Subordinate uid ranges [first, end), sorted, overlaps merged.
using IdRanges = std::vector<std::pair<uint64_t, uint64_t>>;

// Lines "owner:first:count" (the /etc/subuid form); malformed lines and empty ranges are skipped.
IdRanges ParseSubordinateIds(std::string_view text);

// The peer a uid counts as: the uid itself, or, for a uid inside a range, one key for the whole
// range that lies above every uid, so it is never mistaken for one.
uint64_t PeerOf(const IdRanges& ranges, uint32_t uid);

// Connections (handles T) hold one of `places` places, one peer at most `perPeer` of them; the
// others wait in a line per peer, at most `maxWaiting` in all. Free places go round the peers in
// turn. One owner, no locking.
template <class T>
class Places {
 public:
  using Spot = typename std::list<T>::iterator;  // a waiter's place in its peer's line

  Places(size_t places, size_t perPeer, size_t maxWaiting)
      : places_(places), perPeer_(perPeer), maxWaiting_(maxWaiting) {}

  // Takes a place for a newcomer of `peer` when one is free and none of that peer's waits before it.
  bool TryTake(uint64_t peer) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && (!it->second.line.empty() || it->second.active >= perPeer_)) return false;
    if (active_ >= places_) return false;
    ++peers_[peer].active;
    ++active_;
    return true;
  }

  bool LineFull() const { return waiting_ >= maxWaiting_; }

  // With the line full, the waiter that gives way to a newcomer of `peer`: the newest of the
  // longest line, when that line is longer than the newcomer's own. None: the newcomer goes.
  std::optional<T> Victim(uint64_t peer) const {
    const Peer* longest = nullptr;
    for (const auto& [key, p] : peers_) {
      if (!longest || p.line.size() > longest->line.size()) longest = &p;
    }
    auto own = peers_.find(peer);
    const size_t ownLine = own == peers_.end() ? 0 : own->second.line.size();
    if (longest == nullptr || longest->line.size() <= ownLine) return std::nullopt;
    return longest->line.back();
  }

  Spot Wait(uint64_t peer, T t) {
    auto& line = peers_[peer].line;
    line.push_back(std::move(t));
    ++waiting_;
    return std::prev(line.end());
  }

  // The next waiter to take a free place, going round the peers; none when no place is free or no
  // peer with waiters is under its share.
  std::optional<T> Admit() {
    if (active_ >= places_ || waiting_ == 0) return std::nullopt;
    auto eligible = [&](const std::pair<const uint64_t, Peer>& e) {
      return !e.second.line.empty() && e.second.active < perPeer_;
    };
    auto pick = std::find_if(peers_.upper_bound(turn_), peers_.end(), eligible);
    if (pick == peers_.end()) pick = std::find_if(peers_.begin(), peers_.end(), eligible);
    if (pick == peers_.end()) return std::nullopt;
    turn_ = pick->first;
    Peer& p = pick->second;
    T t = std::move(p.line.front());
    p.line.pop_front();
    --waiting_;
    ++p.active;
    ++active_;
    return t;
  }

  // A waiter leaves its line without a place.
  void Leave(uint64_t peer, Spot spot) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    it->second.line.erase(spot);
    --waiting_;
    forgetIfIdle(it);
  }

  // A connection gives back its place.
  void Release(uint64_t peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    --it->second.active;
    --active_;
    forgetIfIdle(it);
  }

  size_t active() const { return active_; }
  size_t waiting() const { return waiting_; }

 private:
  struct Peer {
    size_t active = 0;
    std::list<T> line;
  };

  void forgetIfIdle(typename std::map<uint64_t, Peer>::iterator it) {
    if (it->second.active == 0 && it->second.line.empty()) peers_.erase(it);
  }

  const size_t places_, perPeer_, maxWaiting_;
  std::map<uint64_t, Peer> peers_;
  uint64_t turn_ = 0;
  size_t active_ = 0, waiting_ = 0;
};

}  // namespace tervik::ipc
