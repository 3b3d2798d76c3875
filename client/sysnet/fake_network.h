// A network layer for tests: records every call as a text line and gives the answers a test set.
//
// Lines, in call order:
//   "DefaultRoute tervik"
//   "IPv6Usable tervik"
//   "AddBypass 7|10.0.0.1 155.133.224.0/19"      (one line per network attempted, after the save)
//   "RemoveBypass 7 155.133.224.0/19 10.0.0.1"   (one line per entry)
//   "AddTunnelRoutes tervik eth0 ipv6=0", then for each change made: "SetRPFilter eth0 2",
//     "BlockRoute ::/1", "UnblockRoute ::/1", "AddTunnelRoute tervik 0.0.0.0/1" (after its save)
//   "RemoveTunnelRoutes", then "RemoveTunnelRoute tervik 0.0.0.0/1", "UnblockRoute ::/1",
//     "SetRPFilter eth0 1" as the real one takes each back
//   "RouteFor 1.2.3.4"
//   "Watch tervik", "StopWatch"
//   "Foreign tervik"
//   "InstallDNSGuard tervik ipv6=0 group=477030", "DNSGuardTunnelUp", "RemoveDNSGuard", "DNSGuardInPlace"
// Safe for concurrent use. The change function given to Watch runs on the thread that calls
// TriggerChange, never under the fake's lock.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/net/sync.h"
#include "client/sysnet/network.h"

namespace tervik::sysnet {

class FakeNetwork : public Network {
 public:
  FakeNetwork();

  // --- answers ---
  // The default route given (by default alias "eth0", LUID 2, next hop 192.168.1.1); an error
  // (e.g. ErrNoNetwork()) makes DefaultRoute and AddBypass callers see no network.
  void SetDefaultRoute(net::Result<Route> r);
  void SetIPv6Usable(bool usable);
  // AddBypass of this network fails with err (the rollback and error text are the real ones).
  void FailRoute(const std::string& network, net::Error err);
  // AddBypass of this network finds the route already there (counts as created).
  void ExistingRoute(const std::string& network);
  // RouteFor answers; unset addresses answer `routeForDefault` (the default route's alias by default).
  void SetRouteFor(const std::string& address, net::Result<std::string> alias);
  void SetForeign(std::vector<std::string> names);
  // Watch fails with this error.
  void FailWatch(net::Error err);
  // Reverse-path values: "all" (0 by default) and one link's (0 for any link not set).
  void SetRPFilter(const std::string& link, int value);
  // The device never comes up: AddTunnelRoutes fails with this error.
  void FailTunnelDevice(net::Error err);
  // Adding this tunnel half (or block) fails with err.
  void FailTunnelRoute(const std::string& network, net::Error err);
  // IPv6 switched off system-wide: nothing is blocked.
  void SetIPv6Off(bool off);
  // InstallDNSGuard fails with this error (and leaves no guard, as the real one does).
  void FailDNSGuard(net::Error err);
  // RemoveDNSGuard runs `before` first, outside the fake's lock (a removal that takes its time, as
  // the kernel's wait for readers of the old rules does); none when empty.
  void BeforeGuardRemoval(std::function<void()> before);
  // The same for InstallDNSGuard, before the guard is in place.
  void BeforeGuardInstall(std::function<void()> before);
  // PointResolver saves its record and then fails with this error, as a refused change does.
  void FailResolver(net::Error err);

  // --- what happened ---
  std::vector<std::string> Lines() const;
  void ClearLines();
  // The bypass routes that exist now (added and not removed), in creation order.
  std::vector<Added> Installed() const;
  // The tunnel halves in place, as "device network", and the blocked networks, in creation order.
  std::vector<std::string> TunnelRoutes() const;
  std::vector<std::string> Blocked() const;
  int RPFilter(const std::string& link) const;
  // True while a watch is running (started and not stopped).
  bool Watching() const;
  // Calls the running watch's change function as a settled network change would; false when no
  // watch is running.
  bool TriggerChange();
  // The guard as installed now; empty when none.
  std::optional<GuardSpec> Guard() const;
  // The resolver as pointed now ("tervik 172.19.0.2"); empty when it is the system's own. Kept apart
  // from Lines so the call lists of other tests stay as they are.
  std::string Resolver() const;

  // --- Network ---
  net::Result<Route> DefaultRoute(std::string_view own) override;
  bool IPv6Usable(std::string_view own) override;
  AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) override;
  void RemoveBypass(const std::vector<Added>& routes) override;
  TunnelResult AddTunnelRoutes(const net::Context& ctx, const TunnelSpec& spec, const TunnelRecord& have,
                               const TunnelSaveFn& save) override;
  void RemoveTunnelRoutes(const TunnelRecord& rec) override;
  net::Result<std::string> RouteFor(std::string_view address) override;
  net::Result<StopFn> Watch(std::string_view own, std::function<void()> change) override;
  std::vector<std::string> Foreign(std::string_view own) override;
  net::Error InstallDNSGuard(const GuardSpec& spec) override;
  net::Error DNSGuardTunnelUp() override;
  net::Error RemoveDNSGuard() override;
  bool DNSGuardInPlace() override;
  ResolverResult PointResolver(const ResolverSpec& spec, const ResolverRecord& have,
                               const ResolverSaveFn& save) override;

 private:
  void record(std::string line) EXCLUDES(mu_);

  mutable net::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  net::Result<Route> default_ GUARDED_BY(mu_);
  bool ipv6_ GUARDED_BY(mu_) = false;
  std::map<std::string, net::Error> fail_ GUARDED_BY(mu_);
  std::set<std::string> existing_ GUARDED_BY(mu_);
  std::map<std::string, net::Result<std::string>> routeFor_ GUARDED_BY(mu_);
  std::vector<std::string> foreign_ GUARDED_BY(mu_);
  net::Error watchErr_ GUARDED_BY(mu_);
  std::vector<Added> installed_ GUARDED_BY(mu_);
  std::function<void()> change_ GUARDED_BY(mu_);  // set while a watch runs
  std::function<void()> beforeRemoval_ GUARDED_BY(mu_);
  std::function<void()> beforeInstall_ GUARDED_BY(mu_);
  uint64_t watchGen_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> rp_ GUARDED_BY(mu_);
  net::Error deviceErr_ GUARDED_BY(mu_);
  std::map<std::string, net::Error> tunnelFail_ GUARDED_BY(mu_);
  bool ipv6Off_ GUARDED_BY(mu_) = false;
  std::vector<std::string> tunnelRoutes_ GUARDED_BY(mu_);
  std::vector<std::string> blocked_ GUARDED_BY(mu_);
  net::Error guardErr_ GUARDED_BY(mu_);
  std::optional<GuardSpec> guard_ GUARDED_BY(mu_);
  net::Error resolverErr_ GUARDED_BY(mu_);
  std::string resolver_ GUARDED_BY(mu_);
};

}  // namespace tervik::sysnet
