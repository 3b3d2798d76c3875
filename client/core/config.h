// The proxy engine's JSON configuration: one outbound per profile under a short tag, the TUN
// inbound, the DNS section and the ordered routing rules. Build is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/core/json.h"
#include "client/core/profile.h"
#include "client/core/settings.h"
#include "client/net/error.h"

namespace tervik::core {

struct BuildInput {
  std::vector<Profile> Profiles;       // in subscription order
  core::Settings Settings;             // Build normalises its own copy
  bool TUN = false;                    // adapter, DNS and rules; false for a measuring engine
  bool IPv6 = false;                   // the tunnel also carries IPv6
  bool EngineRoutes = true;            // the engine adds the adapter's routes (Windows); on Linux the
                                       // service owns them, so the two never add the same route
  bool Geo = false;                    // geoip.dat and geosite.dat sit beside the engine
  std::vector<std::string> ValveCIDRs; // Valve networks in prefix notation, when Valve goes direct
  std::string LogPath;                 // engine error log; empty for none
  std::string Pick;                    // profile to use when Selected names none
};

struct Built {
  std::string JSON;                          // indented by two blanks
  std::map<std::string, std::string> Tags;   // profile ID -> outbound tag
  std::string Target;                        // tag of the chosen profile
  std::string PickID;                        // ID of the chosen profile
};

// The socket mark every dialling outbound carries while the DNS guard is on, so the engine's own
// connections pass the guard (the service's guard lets exactly this mark through).
inline constexpr uint32_t kGuardMark = 0x0074766b;

// The fixed lists of the rules.
const std::vector<std::string>& LocalNets();
const std::vector<std::string>& RuDomains();

// The configuration; fails only with "нет профилей" for an empty profile list.
net::Result<Built> Build(const BuildInput& in);

// A deep copy of an outbound object, value by value (no trip through text: bad UTF-8 in it is
// replaced only when the configuration is written).
Json clone(const Json& outbound);

}  // namespace tervik::core
