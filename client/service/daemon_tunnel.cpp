// The tunnel's own routes: the halves into the engine's device, IPv6 blocked when it is not carried
// and the loosened reverse-path filter, recorded beside the bypass routes.
#include "client/service/daemon.h"

namespace tervik::service {

net::Error Daemon::addTunnelRoutes(const net::Context& ctx, const sysnet::Route& via, bool v6) {
  sysnet::TunnelRecord have;
  {
    net::MutexLock lk(mu);
    have = run.tunnel;
  }
  sysnet::TunnelSpec spec{std::string(sysnet::kOwnAdapter), via.Alias, v6};
  sysnet::TunnelResult got = network.AddTunnelRoutes(ctx, spec, have, [this](const sysnet::TunnelRecord& rec) {
    service::state st;
    {
      net::MutexLock lk(mu);
      st.Routes = run.routes;
    }
    st.Tunnel = rec;
    return store.SaveState(st);
  });
  {
    net::MutexLock lk(mu);
    run.tunnel = got.rec;
  }
  if (got.err.ok()) return {};
  return net::Error::Wrap("маршруты туннеля", got.err);
}

}  // namespace tervik::service
