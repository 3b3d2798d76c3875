// Valve relay networks: the built-in Valve networks, the relay list of Valve's public Web API, and
// the merged list that goes around the tunnel. FetchValve blocks (up to two 15-second requests);
// everything else is pure and safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/endpoints.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/net/http.h"

namespace tervik::core {

// An IPv4 network: address (host byte order, host bits zero) and prefix length.
struct IPNet {
  uint32_t addr = 0;
  int bits = 32;

  bool contains(uint32_t ip) const;
  // Prefix notation: "155.133.224.0/19".
  std::string String() const;

  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// The game ids whose relays are asked for, in order: Deadlock, Counter-Strike 2.
inline constexpr int kValveApps[] = {1422450, 730};
// The cap on one relay answer.
inline constexpr size_t kValveMaxBody = 2u << 20;

// The 13 built-in Valve networks, in their fixed order.
const std::vector<IPNet>& ValveBuiltin();

// A dotted-quad IPv4 address ("1.2.3.4"; no leading zeros, no other forms), or false.
bool ParseIPv4(std::string_view s, uint32_t& out);
std::string IPv4String(uint32_t ip);

// Relay addresses of both games from the Steam Web API at base (scheme and host, e.g.
// "https://api.steampowered.com"): everything that answered, or the last error when none did.
net::Result<std::vector<std::string>> FetchValve(const net::Context& ctx, const net::Client& client,
                                                 std::string_view base = DefaultEndpoints().steamAPI);
// One game's relays, under a 15-second limit.
net::Result<std::vector<std::string>> fetchSDR(const net::Context& ctx, const net::Client& client, int appID,
                                               std::string_view base = DefaultEndpoints().steamAPI);
// The IPv4 relay addresses of a GetSDRConfig answer, in reading order, repeats kept. Read with
// ParseBounded: bad UTF-8 and lone surrogate escapes inside a text are read as U+FFFD rather than
// failing the answer; nesting beyond kMaxJsonDepth fails it with ErrTooDeep.
net::Result<std::vector<std::string>> ParseSDR(std::string_view body);

// The built-in networks plus a /32 per distinct relay outside them, sorted by address. Texts that
// are not IPv4 addresses are skipped. Never fails.
std::vector<IPNet> ValveNets(const std::vector<std::string>& relays);
// Prefix texts of the networks, same order.
std::vector<std::string> PrefixStrings(const std::vector<IPNet>& nets);

}  // namespace tervik::core
