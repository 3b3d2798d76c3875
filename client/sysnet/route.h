// The real network connection under the tunnel, bypass routes around it and route lookups.
//
// The functions keep no state and may be called from any thread. Callers serialise additions and
// removals of one list of bypass routes (the daemon does so under its work lock).
//
// On Linux a route's LUID is the interface index, its alias the interface name and its cost the
// route priority (metric). All calls act in the network namespace of the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/json.h"
#include "client/net/context.h"
#include "client/net/error.h"
#include "client/sysnet/resolver.h"

namespace tervik::sysnet {

// The name of the service's own tunnel adapter; it is never taken for the real connection.
inline constexpr std::string_view kOwnAdapter = "tervik";

// Whether the engine adds the tunnel adapter's routes itself. On Linux the service does
// (AddTunnelRoutes), so they win over a default route of any metric.
#ifdef _WIN32
inline constexpr bool kEngineRoutes = true;
#else
inline constexpr bool kEngineRoutes = false;
#endif

// A default route of the real connection. In memory only.
struct Route {
  uint64_t LUID = 0;    // adapter identifier (the interface index on Linux)
  uint32_t Index = 0;   // interface index
  std::string Alias;    // adapter name as the user sees it
  std::string NextHop;  // gateway address in text form; empty for a link without a gateway

  // "LUID|next hop": equal keys mean the same adapter and gateway.
  std::string Key() const;
  friend bool operator==(const Route&, const Route&) = default;
};

// One bypass route created by the service; stored in state.json under "routes" in creation order.
struct Added {
  uint64_t LUID = 0;    // "luid"
  std::string Prefix;   // "prefix": destination network, e.g. "155.133.224.0/19"
  std::string NextHop;  // "nextHop": gateway in text form
  friend bool operator==(const Added&, const Added&) = default;
};

void to_json(core::Json& j, const Added& a);
// Missing or mistyped keys leave the field as it was.
void from_json(const core::Json& j, Added& a);

enum class Family { IPv4, IPv6 };

// "нет подключения к сети": no usable default route. Compare with Error::Is.
const net::Error& ErrNoNetwork();

// The IPv4 default route of the real connection, skipping the adapter named `skip` (any letter case).
net::Result<Route> DefaultRoute(std::string_view skip = kOwnAdapter);
// The cheapest default route of one family on an up link whose name is not `skip`; the earlier of
// equal-cost routes wins. No route left: ErrNoNetwork().
net::Result<Route> defaultRoute(Family family, std::string_view skip);

// True when IPv6 may be carried in the tunnel: IPv6 not disabled system-wide and an IPv6 default
// route exists on the real connection.
bool IPv6Usable(std::string_view own = kOwnAdapter);

// Stores the full list of bypass routes that may exist; called before each route is created.
using SaveFn = std::function<net::Error(const std::vector<Added>& routes)>;

struct AddResult {
  std::vector<Added> added;  // the routes created (or found); the list stored last holds all of them
  net::Error err;
};

// Adds one route per network (prefix text) through `via`, with the write-ahead record: `save` is
// called once with every network's entry before the first route is created, and once more with the
// routes created so far when a creation fails ("маршрут <network>: <cause>"), which ends the call. A route that already
// exists counts as created only when it is the same route (network, link, gateway, table, priority) and the one the
// system uses for the network; a network that another route already leads elsewhere is a failure unless the bypass can
// be put in front of it.
AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks);

// The write-ahead part of AddBypass over any way of creating one route: `create` gives an empty
// error on success and an error that Is ErrRouteExists() when the route is already there.
// Also used by FakeNetwork, so the daemon's tests see the real rollback rules.
const net::Error& ErrRouteExists();
using CreateFn = std::function<net::Error(const Added& entry)>;
AddResult AddBypassWith(const Route& via, const SaveFn& save, const std::vector<std::string>& networks,
                        const CreateFn& create);

// Deletes each listed route; entries that do not parse and every failure are skipped.
void RemoveBypass(const std::vector<Added>& routes);

// The tunnel's own routes and the host settings they need; stored in state.json under "tunnel",
// written before each change is made. Missing keys read as empty.
struct TunnelRecord {
  std::string Device;                // "device": the tunnel link the routes lead into
  std::vector<std::string> Routes;   // "routes": networks on the device ("0.0.0.0/1", ...)
  std::vector<std::string> Blocked;  // "blocked": IPv6 networks made unreachable ("::/1", ...)
  std::string RPLink;                // "rpLink": the link whose reverse-path filter was loosened
  int RPOld = -1;                    // "rpOld": its value before, 0..2; -1 when none was changed
  ResolverRecord Resolver;           // "resolver", left out when empty: the system's DNS settings

  bool empty() const { return Routes.empty() && Blocked.empty() && RPLink.empty() && Resolver.empty(); }
  friend bool operator==(const TunnelRecord&, const TunnelRecord&) = default;
};

void to_json(core::Json& j, const TunnelRecord& t);
// Missing or mistyped keys leave the field as it was; list entries that are not text are skipped.
void from_json(const core::Json& j, TunnelRecord& t);

// The halves that together cover every address: longer than any default route, so they win over
// one whatever its metric.
const std::vector<std::string>& TunnelHalves(Family family);

struct TunnelSpec {
  std::string Device;    // the engine's tunnel link
  std::string Physical;  // the real connection's link, whose sockets the engine binds to
  bool IPv6 = false;     // IPv6 is carried in the tunnel; otherwise it is blocked
};

using TunnelSaveFn = std::function<net::Error(const TunnelRecord& rec)>;

struct TunnelResult {
  TunnelRecord rec;  // the last record `save` stored successfully, with the spec's device
  net::Error err;
};

// The system steps behind AddTunnelRoutes. Each add gives an empty error on success and one that
// Is ErrRouteExists() when the same route is already there.
struct TunnelOps {
  // Waits until the device exists and is up.
  std::function<net::Error(const std::string& device)> waitDevice;
  // The link's own reverse-path value when the filter in force on it is strict (the kernel takes the
  // larger of "all" and the link's value), -1 when it needs no change.
  std::function<net::Result<int>(const std::string& link)> strictRP;
  std::function<net::Error(const std::string& link, int value)> setRP;
  std::function<net::Error(const std::string& device, const std::string& network)> addRoute;
  std::function<net::Error(const std::string& network)> addBlock;
  std::function<void(const std::string& network)> removeBlock;
  // False when the system has IPv6 switched off: nothing to block then.
  std::function<bool()> ipv6On;
};

// Puts the tunnel's routes in place over the record `have` of this connect: the reverse-path
// filter of the physical link loosened to 2 (once per record), IPv6 blocked when it is not carried
// (kept once there; taken back when a later engine of the connect carries it), then the halves on the device, which is
// new with every engine start. Every change is recorded through one `save` before the first is made; the
// first failure ends the call, and the record is saved again with what was made.
TunnelResult AddTunnelWith(const TunnelSpec& spec, const TunnelRecord& have, const TunnelSaveFn& save,
                           const TunnelOps& ops);

// AddTunnelWith over this system; the wait for the device is bounded by ctx and kDeviceWait.
inline constexpr std::chrono::milliseconds kDeviceWait{5000};
TunnelResult AddTunnelRoutes(const net::Context& ctx, const TunnelSpec& spec, const TunnelRecord& have,
                             const TunnelSaveFn& save);
// Takes back what the record lists: the halves on its device (gone with the device anyway), the
// blocking routes, and the reverse-path value, put back when the link still holds the loosened one.
// Entries other than the halves are ignored; every failure is skipped.
void RemoveTunnelRoutes(const TunnelRecord& rec);

// The name of the adapter the system's best route to `address` (IPv4 or IPv6 text) uses, for a
// program of an ordinary user (on Linux the lookup carries uid kProgramUid, "nobody").
inline constexpr unsigned kProgramUid = 65534;
net::Result<std::string> RouteFor(std::string_view address);

}  // namespace tervik::sysnet
