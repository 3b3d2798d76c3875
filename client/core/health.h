// The health watch's counters and the verdict of one connectivity check through the tunnel. Pure
// value type; the daemon keeps one under its lock.
#pragma once

#include <string_view>

namespace tervik::core {

// What one check asks the daemon to do.
enum class Action {
  Keep = 0,     // nothing
  Rebuild = 1,  // rebuild the tunnel (in «Авто» on another profile)
  GiveUp = 2,   // give the tunnel up and return the direct internet
};

// Failed checks in a row before anything happens; one is forgiven.
inline constexpr int kFailsToAct = 2;
// Rebuilds without a calm spell before the daemon gives up.
inline constexpr int kMaxRebuilds = 3;
// Successful checks in a row that forget the rebuilds.
inline constexpr int kCalmToForget = 10;

struct Health {
  int Fails = 0;     // failed checks in a row since the last success or the last action
  int Rebuilds = 0;  // rebuilds ordered since the last calm spell
  int Calm = 0;      // successful checks in a row

  // Counts one check's outcome and gives the verdict.
  Action Result(bool ok);

  friend bool operator==(const Health&, const Health&) = default;
};

}  // namespace tervik::core
