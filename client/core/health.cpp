#include "client/core/health.h"

namespace tervik::core {

Action Health::Result(bool ok) {
  if (ok) {
    Fails = 0;
    ++Calm;
    if (Calm >= kCalmToForget) Rebuilds = 0;
    return Action::Keep;
  }
  Calm = 0;
  if (++Fails < kFailsToAct) return Action::Keep;
  // Acting starts the count again: the rebuilt tunnel gets its own forgiven failure.
  Fails = 0;
  if (Rebuilds >= kMaxRebuilds) return Action::GiveUp;
  ++Rebuilds;
  return Action::Rebuild;
}

}  // namespace tervik::core
