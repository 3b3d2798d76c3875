// What a running Core holds: the engine process and the SOCKS inbounds added for dialling.
// Internal to the engine package.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "client/engine/core.h"
#include "client/engine/process.h"

namespace tervik::engine {

struct Inbound {
  std::string tag;  // the engine's inbound tag
  int port = 0;     // on 127.0.0.1
  std::string user, pass;
};

struct Core::Instance {
  std::unique_ptr<Process> proc;
  std::map<std::string, Inbound> inbounds;  // by outbound tag ("" = the engine's own routing)
};

}  // namespace tervik::engine
