// The connect intent that survives a restart of the service (session.json).
#pragma once

#include <cstdint>

#include "client/core/json.h"

namespace tervik::core {

// JSON keys in field order: want, running, fails; always all three.
struct Session {
  bool Want = false;     // the user wants the tunnel up
  bool Running = false;  // an engine was running when this was written; true at start = unclean end
  int64_t Fails = 0;     // consecutive connects that ended in the direct internet

  friend bool operator==(const Session&, const Session&) = default;
};

Json ToJson(const Session& s);
// Missing keys and values of the wrong type keep their zero value; unknown keys are ignored.
Session SessionFromJson(const Json& j);

}  // namespace tervik::core
