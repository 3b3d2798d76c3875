// The network layer as the daemon sees it: one interface, so the daemon's tests can run against
// FakeNetwork (fake_network.h) and main wires System().
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/error.h"
#include "client/sysnet/dnsguard.h"
#include "client/sysnet/resolver.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet {

// Stops a watch: no change call starts after it returns, and a call in progress has ended (except
// when stop is called from the change function itself, which is allowed). Calling it twice is
// harmless; dropping the last copy without calling it stops the watch too.
using StopFn = std::function<void()>;

inline constexpr std::chrono::milliseconds kSettle{3000};

// Watches the real connection: `change` is called on the watch's own timer thread, never under a
// lock, once a burst of route or link notifications has been quiet for `settle` and the key of the
// real IPv4 default route (skipping `own`) differs from the one last seen (lost and regained both
// count). Fails when the notifications cannot be subscribed to.
net::Result<StopFn> Watch(std::string_view own, std::function<void()> change,
                          std::chrono::milliseconds settle = kSettle);

// Names of other tunnel adapters that are up (not `own`, any letter case), each once, in the
// system's order: a link whose name or kind (tun, wireguard, ...) carries a tunnel marker. Empty
// when none or when the list cannot be read.
std::vector<std::string> Foreign(std::string_view own = kOwnAdapter);

// The markers Foreign looks for in the lower-cased "kind name" text, in this order.
const std::vector<std::string>& TunnelMarkers();

class Network {
 public:
  virtual ~Network() = default;

  virtual net::Result<Route> DefaultRoute(std::string_view own) = 0;
  virtual bool IPv6Usable(std::string_view own) = 0;
  virtual AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) = 0;
  virtual void RemoveBypass(const std::vector<Added>& routes) = 0;
  // The tunnel's own routes (route.h).
  virtual TunnelResult AddTunnelRoutes(const net::Context& ctx, const TunnelSpec& spec, const TunnelRecord& have,
                                       const TunnelSaveFn& save) = 0;
  // Takes back all the record lists, the resolver settings (rec.Resolver) included.
  virtual void RemoveTunnelRoutes(const TunnelRecord& rec) = 0;
  // Points the system's resolver at the tunnel's DNS server (resolver.h); the result goes into the
  // tunnel record's Resolver.
  virtual ResolverResult PointResolver(const ResolverSpec& spec, const ResolverRecord& have,
                                       const ResolverSaveFn& save) = 0;
  virtual net::Result<std::string> RouteFor(std::string_view address) = 0;
  virtual net::Result<StopFn> Watch(std::string_view own, std::function<void()> change) = 0;
  virtual std::vector<std::string> Foreign(std::string_view own) = 0;

  // The DNS guard (dnsguard.h).
  virtual net::Error InstallDNSGuard(const GuardSpec& spec) = 0;
  virtual net::Error DNSGuardTunnelUp() = 0;
  virtual net::Error RemoveDNSGuard() = 0;
  virtual bool DNSGuardInPlace() = 0;
};

// The real network of this machine (the free functions above, settle time kSettle). One shared
// instance, safe for concurrent use.
Network& System();

}  // namespace tervik::sysnet
