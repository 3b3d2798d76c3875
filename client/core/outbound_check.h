// What the engine (Xray-core) refuses in an outbound when it starts, and what it would accept but
// could never use. The engine builds every outbound of a configuration at start and exits on the
// first it refuses, so one such profile in a subscription would leave no server working: a profile
// that fails a rule here keeps its place in the list with the rule's reason, and is never written
// into a configuration. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "client/core/json.h"

namespace tervik::core {

// The parts of an outbound the rules look at. The link parser fills it from the link's values as it
// writes the outbound; FactsOf fills it from a stored outbound object. Views point into whichever
// of the two holds the texts.
struct OutboundFacts {
  std::string_view protocol;  // "vless", "shadowsocks", "hysteria"; anything else is not checked
  bool malformed = false;     // a value of the wrong JSON type where the engine reads a text

  // streamSettings
  std::string_view network;   // as written; empty means the engine's default, raw TCP
  std::string_view security;  // as written; empty means none
  bool hasReality = false;    // a "realitySettings" object is there
  std::string_view serverName, publicKey, shortId, fingerprint, spiderX;  // REALITY or TLS
  std::string_view pinned;                                                // tlsSettings.pinnedPeerCertSha256
  bool allowInsecure = false;
  bool insecureUnpinned = false;  // the link asked to skip verification and pins no certificate
  bool hasXhttp = false;
  std::string_view mode;         // xhttpSettings.mode
  const Json* extra = nullptr;   // xhttpSettings.extra, when present
  std::string_view hopPorts;     // finalmask.quicParams.udpHop.ports
  std::string_view hopInterval;  // finalmask.quicParams.udpHop.interval, seconds or "min-max"

  // VLESS user
  std::string_view id, flow, encryption;
  // Shadowsocks server
  std::string_view method, password;
};

// The reason (a Russian sentence fragment) of the first rule the outbound breaks; empty when the
// engine takes it and it can work.
std::string Refusal(const OutboundFacts& f);

// The facts of an outbound object as the engine reads its configuration. The views point into o.
OutboundFacts FactsOf(const Json& o);

// Refusal(FactsOf(o)).
std::string CheckOutbound(const Json& o);
// CheckOutbound of an object given as compact text without escapes (what Dump writes for most
// outbounds), read without building a tree; reason is set and true returned. False, leaving reason,
// when the text is not of that form or holds an xhttp "extra" value: then read it and ask
// CheckOutbound.
bool CheckCompact(std::string_view text, std::string& reason);

// Whether the Vision flow can work on this transport and security: only on raw TCP under TLS or
// REALITY, or under VLESS encryption. Elsewhere every TCP connection through it fails.
bool VisionFits(std::string_view network, std::string_view security, std::string_view encryption);

// Whether a text is a list of ports the engine reads for port hopping ("20000-30000,443").
bool ValidPortList(std::string_view ports);

}  // namespace tervik::core
