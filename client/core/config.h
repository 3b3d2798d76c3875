// The proxy engine's JSON configuration: one outbound per profile under a short tag, the TUN
// inbound, the DNS section and the ordered routing rules. Build is pure and may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/core/endpoints.h"
#include "client/core/json.h"
#include "client/core/profile.h"
#include "client/core/settings.h"
#include "client/net/error.h"

namespace tervik::core {

// The loopback SOCKS5 inbounds through which the service dials one chosen outbound of a running
// engine: one without a forced outbound (the empty tag, which the engine's own rules route), one for
// "direct" and one per profile tag, each routed to its outbound ahead of every other rule.
struct DialKeys {
  std::string User, Pass;       // the instance's login, the same on each of its inbounds
  std::vector<uint16_t> Ports;  // DialCount of them, in the order "", "direct", the profiles' tags;
                                // none for a configuration that is never dialled
};

// One dial inbound of a built configuration.
struct DialInbound {
  std::string Tag;    // the inbound's tag
  uint16_t Port = 0;  // on 127.0.0.1
  friend bool operator==(const DialInbound&, const DialInbound&) = default;
};

struct BuildInput {
  std::vector<Profile> Profiles;                         // in subscription order
  core::Settings Settings;                               // Build normalises its own copy
  bool TUN = false;                                      // adapter, DNS and rules; false for a measuring engine
  bool IPv6 = false;                                     // the tunnel also carries IPv6
  bool EngineRoutes = true;                              // the engine adds the adapter's routes (Windows); on Linux the
                                                         // service owns them, so the two never add the same route
  bool Geo = false;                                      // geoip.dat and geosite.dat sit beside the engine
  std::vector<std::string> ValveCIDRs;                   // Valve networks in prefix notation, when Valve goes direct
  std::string LogPath;                                   // engine error log; empty for none
  std::string Pick;                                      // profile to use when Selected names none
  DialKeys Dial;                                         // the dial inbounds' login and ports
  std::string DirectDNS = DefaultEndpoints().directDNS;  // IP literal of the engine's resolver
                                                         // outside the tunnel
  bool LinuxProcs = false;                               // process rules in the forms the engine matches on Linux
};

struct Built {
  std::string JSON;                          // indented by two blanks
  std::map<std::string, std::string> Tags;   // profile ID -> outbound tag, usable profiles only
  std::string Target;                        // tag of the chosen profile
  std::string PickID;                        // ID of the chosen profile
  std::map<std::string, DialInbound> Dials;  // outbound tag ("" = the engine's rules) -> its inbound
};

// The fixed lists of the rules.
const std::vector<std::string>& LocalNets();
const std::vector<std::string>& RuDomains();

// The entries of a process rule as the engine on Linux matches them (the base name or the full
// path of /proc/PID/exe, or a folder prefix of that path): names stay, Linux paths and folders
// stay, Windows paths and folders (which never match there) go. The engine's own words "self/"
// and "xray/", which would match the engine itself, go on every system.
std::vector<std::string> ProcessEntries(const std::vector<std::string>& keys, bool forLinux);

// How many dial inbounds the configuration of `in` carries: the empty tag, "direct", each usable
// profile.
size_t DialCount(const BuildInput& in);
// The loopback SOCKS5 inbound `tag` on `port` that takes only the login user/pass, and the rule
// that sends what enters it to `outbound`.
Json DialInboundJson(const std::string& tag, uint16_t port, const std::string& user, const std::string& pass);
Json DialRule(const std::string& inboundTag, const std::string& outbound);

// The configuration; fails with "нет профилей" for an empty profile list, with "нет профилей,
// которые примет ядро" when every profile is unusable (Profile::Unusable), when in.Dial has
// ports but not DialCount of them, and when a tunnel's DirectDNS is not an IP literal. Unusable profiles get no tag, no
// outbound and no dial inbound; a Selected or Pick naming one falls back like a vanished ID.
net::Result<Built> Build(const BuildInput& in);

}  // namespace tervik::core
