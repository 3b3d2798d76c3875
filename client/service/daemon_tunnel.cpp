// The tunnel's own routes: the halves into the engine's device, IPv6 blocked when it is not carried
// and the loosened reverse-path filter, recorded beside the bypass routes; and the system's resolver
// pointed into the tunnel, recorded in the same record.
#include "client/service/daemon.h"

namespace tervik::service {

namespace {

// The host part of the tunnel's DNS endpoint ("172.19.0.2:53").
std::string dnsHost(const std::string& endpoint) {
  size_t colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

}  // namespace

net::Error Daemon::addTunnelRoutes(const net::Context& ctx, const sysnet::Route& via, bool v6) {
  sysnet::TunnelRecord have;
  {
    net::MutexLock lk(mu);
    have = run.tunnel;
  }
  auto save = [this](const sysnet::TunnelRecord& rec) {
    service::state st;
    {
      net::MutexLock lk(mu);
      st.Routes = run.routes;
    }
    st.Tunnel = rec;
    return store.SaveState(st);
  };
  sysnet::TunnelSpec spec{std::string(sysnet::kOwnAdapter), via.Alias, v6};
  sysnet::TunnelResult got = network.AddTunnelRoutes(ctx, spec, have, save);
  {
    net::MutexLock lk(mu);
    run.tunnel = got.rec;
  }
  mark(Step::Routes);
  if (!got.err.ok()) return net::Error::Wrap("маршруты туннеля", got.err);

  // Programs ask the system's resolver: pointed at the tunnel's server once the device exists. A
  // failure leaves their DNS as the system has it; the tunnel itself still carries the traffic.
  sysnet::TunnelRecord base = got.rec;
  sysnet::ResolverSpec rs{std::string(sysnet::kOwnAdapter), dnsHost(endpoints.tunnelDNS),
                          [this](const std::string& text) { log.Printf("DNS системы: {}", text); }};
  sysnet::ResolverResult dns = network.PointResolver(rs, base.Resolver, [&](const sysnet::ResolverRecord& r) {
    sysnet::TunnelRecord next = base;
    next.Resolver = r;
    return save(next);
  });
  {
    net::MutexLock lk(mu);
    run.tunnel.Resolver = dns.rec;
  }
  mark(Step::DNS);
  if (!dns.err.ok()) {
    log.Printf("DNS системы не направлен в туннель: {}", dns.err.text());
  } else if (base.Resolver.empty() && !dns.rec.empty()) {
    // Once per connect: which of the host's resolver managers carries it.
    log.Printf("DNS системы направлен в туннель: {}", dns.rec.Kind == "file" ? "файл resolv.conf" : dns.rec.Kind);
  }
  return {};
}

}  // namespace tervik::service
