// The network watch's rules, apart from the system's source of route and link messages: a burst of
// messages settles into one check once it has been quiet for the settle time, and the check reports
// a change only when the key of the real default route differs from the one last seen (losing the
// network, an empty key, and getting it back both count).
//
// The sources (watch_linux.cpp, watch_windows.cpp) feed it the time of each message and ask it how
// long to wait; tests feed it made-up times. It is not safe for concurrent use: on Linux one thread
// drives it, on Windows the notification callbacks and the watch thread share it under a lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tervik::sysnet {

class Settler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // `last` is the key at the start of the watch.
  Settler(std::chrono::milliseconds settle, std::string last);

  // A message came at `now` (or a burst was lost): the check moves to settle after it.
  void kick(TimePoint now);
  // How long a wait for messages may last at `now` before the check is due, in whole milliseconds
  // rounded up; 0 when it is due, -1 when no check is pending (wait for messages only).
  int waitMs(TimePoint now) const;
  // True once when the pending check is due at `now`; the check is then no longer pending.
  bool due(TimePoint now);
  // The check: stores `key` as the last one; true when it differs from the one before.
  bool changed(std::string key);

 private:
  std::chrono::milliseconds settle_;
  std::optional<TimePoint> due_;
  std::string last_;
};

}  // namespace tervik::sysnet
