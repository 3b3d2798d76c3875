// The DNS guard: while the tunnel is up, DNS (ports 53 and 853, UDP and TCP) may leave only through
// the tunnel adapter and loopback, or from the engine's own sockets: on Linux the engine runs under a
// group of its own and every socket it opens carries that group, on Windows the engine's program is
// named by its path (dnsguard_windows.cpp, wfp_windows.h).
//
// On Linux the guard is one nftables table (kGuardTable) installed and removed as a single
// transaction of the `nft` program, so nftables refusing it leaves nothing behind. The table itself
// is the record: installing replaces any table of that name, and the service removes it at every
// start, so a table left by a crashed service does not outlive the next start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/net/error.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet {

// The group id the engine process runs under on Linux (its user stays root); sockets whose owner
// has it pass the guard. Not the outbound mark: the engine's DNS client and the system resolver
// lookups it makes for server names open sockets without one. The number lies in a range that
// Debian and systemd leave unallocated (65536-524287), so no account or container range has it.
inline constexpr uint32_t kEngineGroup = 0x74766;

// The table's family and name, as nft names it.
inline constexpr std::string_view kGuardFamily = "inet";
inline constexpr std::string_view kGuardTable = "tervik_dnsguard";

struct GuardSpec {
  std::string Tunnel = std::string(kOwnAdapter);  // the adapter DNS may use
  bool IPv6 = false;                              // the tunnel carries IPv6; else all IPv6 DNS is dropped
  uint32_t Group = kEngineGroup;                  // sockets of this group pass; never 0 (Linux)
  std::string Engine;                             // the engine's program, whose sockets pass (Windows)
};

// The nft script that turns any guard table into the one for spec, as one transaction; an
// error for a spec that cannot be written safely (an adapter name that is not an interface name,
// group 0, which every root program has).
net::Result<std::string> GuardRules(const GuardSpec& spec);

// The nft script that removes the guard table (an error when there is none).
std::string RemoveRules();

// Installs the guard, replacing any earlier one. On failure no guard table is left.
net::Error InstallDNSGuard(const GuardSpec& spec);
// The tunnel's adapter now exists. On Windows the permit for DNS through it names the adapter's
// LUID, which a new engine changes, so this is called after every engine start: the same adapter
// changes nothing, a new one moves the permit; it fails when no guard is installed or the adapter
// is not there yet. Until it succeeds DNS through the tunnel is blocked too. Nothing to do on Linux,
// where the rule names the adapter.
net::Error DNSGuardTunnelUp();
// Removes the guard; no table there is success. An error only when nft cannot be run or refuses.
net::Error RemoveDNSGuard();
// True when the guard table exists.
bool DNSGuardInPlace();
// What the checklist says is missing when the guard is asked for but not in place.
const char* DNSGuardAbsentText();

// Runs `nft -f -` (the program at `nft`, or the system's when empty) with script on its standard
// input, bounded in time and output. The error carries nft's own message.
net::Error RunNft(std::string_view script, const std::string& nft = "");

}  // namespace tervik::sysnet
