/*
 * Forwards the Network interface to the free functions of this package, so callers holding a
 * Network reach the real system. Most calls pass straight through; the resolver calls go to one
 * Resolver object kept by the shared instance. Taking down a tunnel therefore has two steps,
 * routes first and then the resolver settings named in the same record.
 */
#include "client/sysnet/network.h"

namespace tervik::sysnet {

namespace {

class SystemNetwork final : public Network {
 public:
  // The sysnet:: qualifier is needed here and in the other forwarders: a plain DefaultRoute would
  // find this member first and call itself.
  net::Result<Route> DefaultRoute(std::string_view own) override { return sysnet::DefaultRoute(own); }
  bool IPv6Usable(std::string_view own) override { return sysnet::IPv6Usable(own); }
  AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) override {
    return sysnet::AddBypass(via, save, networks);
  }
  void RemoveBypass(const std::vector<Added>& routes) override { sysnet::RemoveBypass(routes); }
  TunnelResult AddTunnelRoutes(const net::Context& ctx, const TunnelSpec& spec, const TunnelRecord& have,
                               const TunnelSaveFn& save) override {
    return sysnet::AddTunnelRoutes(ctx, spec, have, save);
  }
  void RemoveTunnelRoutes(const TunnelRecord& rec) override {
    sysnet::RemoveTunnelRoutes(rec);
    // An empty resolver record means there is nothing to restore, so a tunnel that only added
    // routes leaves the resolver alone.
    if (!rec.Resolver.empty()) resolver_.Restore(rec.Resolver);
  }
  ResolverResult PointResolver(const ResolverSpec& spec, const ResolverRecord& have,
                               const ResolverSaveFn& save) override {
    return resolver_.Point(spec, have, save);
  }
  net::Result<std::string> RouteFor(std::string_view address) override { return sysnet::RouteFor(address); }
  net::Result<StopFn> Watch(std::string_view own, std::function<void()> change) override {
    return sysnet::Watch(own, std::move(change));
  }
  std::vector<std::string> Foreign(std::string_view own) override { return sysnet::Foreign(own); }
  net::Error InstallDNSGuard(const GuardSpec& spec) override { return sysnet::InstallDNSGuard(spec); }
  net::Error DNSGuardTunnelUp() override { return sysnet::DNSGuardTunnelUp(); }
  net::Error RemoveDNSGuard() override { return sysnet::RemoveDNSGuard(); }
  bool DNSGuardInPlace() override { return sysnet::DNSGuardInPlace(); }

 private:
  // Shared by PointResolver and RemoveTunnelRoutes, so pointing and restoring go through the same
  // object.
  Resolver resolver_;
};

}  // namespace

const std::vector<std::string>& TunnelMarkers() {
  // The Windows driver descriptions, the Linux link kinds of tunnels ("tun" is the kind of a tun
  // device in layer-3 mode; tap devices are left out as they are mostly virtual machines' links),
  // and the proxy engine's own program name.
  static const std::vector<std::string> markers = {
      "wintun",   "wireguard", "tap-windows", "tap adapter", "amnezia", "openvpn",
      "sing-box", "happ",      "incy",        "tun",         "xray",
  };
  return markers;
}

Network& System() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race to it.
  static SystemNetwork n;
  return n;
}

}  // namespace tervik::sysnet
