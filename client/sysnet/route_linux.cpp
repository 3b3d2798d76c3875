// Routes through rtnetlink: dumps, adds and deletes with libnl-route, and the kernel's own route
// lookup (RTM_GETROUTE for one address) over a plain netlink socket.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/net/text.h"
#include "client/sysnet/nl_linux.h"
#include "client/sysnet/route.h"

namespace tervik::sysnet {

using namespace detail;

namespace {

// Bypass routes carry the lowest cost, so they win over the tunnel's own routes.
constexpr uint32_t kBypassPriority = 1;

bool SameName(std::string_view a, std::string_view b) { return net::ToLower(a) == net::ToLower(b); }

}  // namespace

net::Result<Route> defaultRoute(Family family, std::string_view skip) {
  auto sock = Connect();
  if (!sock) return sock.error();
  auto links = Links(sock->get());
  if (!links) return links.error();
  int af = family == Family::IPv4 ? AF_INET : AF_INET6;
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock->get(), af, 0, &raw); err < 0) return NlError(err);
  Cache routes(raw);

  std::optional<Route> best;
  uint32_t bestCost = 0;
  for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    if (dst && nl_addr_get_prefixlen(dst) != 0) continue;
    uint32_t cost = rtnl_route_get_priority(r);
    // Each next hop of a multipath default route is a candidate of its own.
    for (int i = 0, n = rtnl_route_get_nnexthops(r); i < n; i++) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, i);
      int ifindex = rtnl_route_nh_get_ifindex(nh);
      LinkPtr link(rtnl_link_get(links->get(), ifindex));
      if (!link || !LinkUp(link.get())) continue;
      const char* name = rtnl_link_get_name(link.get());
      std::string alias = name ? name : "";
      if (SameName(alias, skip)) continue;
      if (best && cost >= bestCost) continue;
      best = Route{static_cast<uint64_t>(ifindex), static_cast<uint32_t>(ifindex), alias,
                   AddrText(rtnl_route_nh_get_gateway(nh))};
      bestCost = cost;
    }
  }
  if (!best) return ErrNoNetwork();
  return *best;
}

net::Result<Route> DefaultRoute(std::string_view skip) { return defaultRoute(Family::IPv4, skip); }

bool IPv6Usable(std::string_view own) {
  // Read in the calling thread's namespace: /proc/sys/net follows the opener's network namespace.
  std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  int disabled = 0;
  if (f >> disabled && disabled != 0) return false;
  return defaultRoute(Family::IPv6, own).ok();
}

namespace {

// A route of the main table to `dst` through `ifindex` (and `gw` when given) with priority `prio`.
RoutePtr BypassRoute(nl_addr* dst, int ifindex, nl_addr* gw, uint32_t prio, bool forDelete) {
  RoutePtr r(rtnl_route_alloc());
  rtnl_route_set_family(r.get(), nl_addr_get_family(dst));
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(r.get(), RTN_UNICAST);
  // A delete names no protocol, so a route that was already there (and was kept as ours) goes too.
  rtnl_route_set_protocol(r.get(), forDelete ? RTPROT_UNSPEC : RTPROT_STATIC);
  rtnl_route_set_priority(r.get(), prio);
  // RT_SCOPE_NOWHERE in a delete request matches whatever scope the kernel stored.
  rtnl_route_set_scope(r.get(), forDelete ? RT_SCOPE_NOWHERE : gw ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  rtnl_route_set_dst(r.get(), dst);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, ifindex);
  if (gw) rtnl_route_nh_set_gateway(nh, gw);
  rtnl_route_add_nexthop(r.get(), nh);  // the route owns nh from here
  return r;
}

// One route of the main table to exactly the bypass's network.
struct Existing {
  uint32_t prio = 0;
  bool same = false;  // one next hop, through the bypass's link and gateway
  int ifindex = 0;    // link of its first next hop, 0 when it has none (blackhole and the like)
};

// The kernel keys a route by table, destination, type of service and priority, not by link or
// gateway: of the routes listed here the lowest priority carries the traffic.
net::Result<std::vector<Existing>> RoutesTo(nl_sock* sock, nl_addr* dst, int ifindex, const std::string& gw) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock, nl_addr_get_family(dst), 0, &raw); err < 0) return NlError(err);
  Cache routes(raw);
  std::vector<Existing> out;
  std::string want = AddrText(dst);
  for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_tos(r) != 0) continue;
    nl_addr* d = rtnl_route_get_dst(r);
    if (!d || nl_addr_get_prefixlen(d) != nl_addr_get_prefixlen(dst) || AddrText(d) != want) continue;
    Existing e;
    e.prio = rtnl_route_get_priority(r);
    int n = rtnl_route_get_nnexthops(r);
    if (n > 0) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
      e.ifindex = rtnl_route_nh_get_ifindex(nh);
      e.same = n == 1 && rtnl_route_get_type(r) == RTN_UNICAST && e.ifindex == ifindex &&
               AddrText(rtnl_route_nh_get_gateway(nh)) == gw;
    }
    out.push_back(e);
  }
  return out;
}

std::string LinkName(int ifindex) {
  char name[IF_NAMESIZE] = {};
  if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name)) return name;
  return std::to_string(ifindex);
}

// Priorities a bypass may take, the preferred first. Below the usual one only 0 is left, and only
// for IPv4: the kernel turns an IPv6 priority 0 into its default of 1024.
std::vector<uint32_t> BypassPriorities(int family) {
  if (family == AF_INET) return {kBypassPriority, 0};
  return {kBypassPriority};
}

}  // namespace

AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) {
  auto sock = Connect();
  return AddBypassWith(via, save, networks, [&](const Added& e) -> net::Error {
    if (!sock) return sock.error();
    Addr dst = ParsePrefix(e.Prefix);
    if (!dst) return net::Error::New("неверная сеть");
    Addr gw;
    if (!e.NextHop.empty()) {
      gw = ParseAddr(e.NextHop);
      if (!gw) return net::Error::New(fmt::format("неверный шлюз {}", e.NextHop));
      if (nl_addr_get_family(gw.get()) != nl_addr_get_family(dst.get()))
        return net::Error::New("шлюз другого семейства адресов");
    }
    int ifindex = static_cast<int>(e.LUID);
    auto have = RoutesTo(sock->get(), dst.get(), ifindex, AddrText(gw.get()));
    if (!have) return have.error();
    // The bypass must be the route the kernel picks: the lowest priority for the network. A route
    // through another link at that priority is not ours, whatever the kernel's "exists" says.
    for (uint32_t prio : BypassPriorities(nl_addr_get_family(dst.get()))) {
      bool beaten = false, taken = false, ours = false;
      for (const auto& x : *have) {
        if (x.prio < prio) beaten = true;
        if (x.prio == prio) (x.same ? ours : taken) = true;
      }
      if (beaten || taken) continue;
      if (ours) return ErrRouteExists();
      auto r = BypassRoute(dst.get(), ifindex, gw.get(), prio, false);
      // Still exclusive: a route that appeared since the look must not be replaced or joined.
      if (int err = rtnl_route_add(sock->get(), r.get(), NLM_F_EXCL); err < 0) return NlError(err);
      return {};
    }
    const Existing* winner = nullptr;
    for (const auto& x : *have)
      if (!winner || x.prio < winner->prio) winner = &x;
    if (!winner || winner->ifindex == 0) return net::Error::New("сеть уже занята другим маршрутом");
    return net::Error::New(fmt::format("сеть уже направлена через {}", LinkName(winner->ifindex)));
  });
}

void RemoveBypass(const std::vector<Added>& routes) {
  auto sock = Connect();
  if (!sock) return;
  for (const auto& e : routes) {
    Addr dst = ParsePrefix(e.Prefix);
    if (!dst) continue;
    Addr gw;
    if (!e.NextHop.empty()) {  // empty: a route on a link without a gateway
      gw = ParseAddr(e.NextHop);
      if (!gw) continue;
    }
    int ifindex = static_cast<int>(e.LUID);
    auto have = RoutesTo(sock->get(), dst.get(), ifindex, AddrText(gw.get()));
    if (!have) continue;
    // The entry stands for the routes through its link and gateway at the bypass priorities; one
    // of the same network and link at any other priority is someone else's. In this order a
    // priority of 0, which a delete reads as "any", reaches only the route at 0.
    for (uint32_t prio : BypassPriorities(nl_addr_get_family(dst.get()))) {
      bool there = std::any_of(have->begin(), have->end(), [&](const Existing& x) { return x.same && x.prio == prio; });
      if (!there) continue;
      auto r = BypassRoute(dst.get(), ifindex, gw.get(), prio, true);
      (void)rtnl_route_delete(sock->get(), r.get(), 0);  // gone meanwhile: fine
    }
  }
}

net::Result<std::string> RouteFor(std::string_view address) {
  std::string text(address);
  unsigned char bin[16];
  int family = AF_INET;
  size_t len = 4;
  if (inet_pton(AF_INET, text.c_str(), bin) != 1) {
    if (inet_pton(AF_INET6, text.c_str(), bin) != 1)
      return net::Error::New(fmt::format("неверный адрес {}", net::Quote(address)));
    family = AF_INET6;
    len = 16;
  }

  struct {
    nlmsghdr hdr;
    rtmsg rt;
    char attrs[64];
  } req{};
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.hdr.nlmsg_type = RTM_GETROUTE;
  req.hdr.nlmsg_flags = NLM_F_REQUEST;
  req.hdr.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  req.rt.rtm_dst_len = static_cast<unsigned char>(len * 8);
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), bin, len);
  req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);

  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return net::Error::New(fmt::format("netlink: {}", std::strerror(errno)));
  struct Closer { int fd; ~Closer() { close(fd); } } closer{fd};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return net::Error::New(fmt::format("netlink: {}", std::strerror(errno)));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return net::Error::New(fmt::format("netlink: {}", std::strerror(errno)));
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != 1) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return net::Error::New(fmt::format("нет маршрута к {}: {}", text, std::strerror(-e->error)));
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
      int alen = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type != RTA_OIF) continue;
        int ifindex = 0;
        std::memcpy(&ifindex, RTA_DATA(a), sizeof ifindex);
        char name[IF_NAMESIZE] = {};
        if (!if_indextoname(static_cast<unsigned>(ifindex), name))
          return net::Error::New(fmt::format("адаптер {}: {}", ifindex, std::strerror(errno)));
        return std::string(name);
      }
      return net::Error::New(fmt::format("нет маршрута к {}", text));
    }
  }
}

}  // namespace tervik::sysnet
