// Routes through rtnetlink: dumps, adds and deletes with libnl-route, and the kernel's own route
// lookup (RTM_GETROUTE for one address) over a plain netlink socket.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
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
using namespace std::string_view_literals;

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

namespace {

// Creates one route of an entry (a bypass, or a tunnel half with the device as its link and no
// gateway) so that it is the one the kernel picks for its network.
net::Error AddEntry(nl_sock* sock, const Added& e) {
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
  auto have = RoutesTo(sock, dst.get(), ifindex, AddrText(gw.get()));
  if (!have) return have.error();
  // The route must be the one the kernel picks: the lowest priority for the network. A route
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
    if (int err = rtnl_route_add(sock, r.get(), NLM_F_EXCL); err < 0) return NlError(err);
    return {};
  }
  const Existing* winner = nullptr;
  for (const auto& x : *have)
    if (!winner || x.prio < winner->prio) winner = &x;
  if (!winner || winner->ifindex == 0) return net::Error::New("сеть уже занята другим маршрутом");
  return net::Error::New(fmt::format("сеть уже направлена через {}", LinkName(winner->ifindex)));
}

void RemoveEntry(nl_sock* sock, const Added& e) {
  Addr dst = ParsePrefix(e.Prefix);
  if (!dst) return;
  Addr gw;
  if (!e.NextHop.empty()) {  // empty: a route on a link without a gateway
    gw = ParseAddr(e.NextHop);
    if (!gw) return;
  }
  int ifindex = static_cast<int>(e.LUID);
  auto have = RoutesTo(sock, dst.get(), ifindex, AddrText(gw.get()));
  if (!have) return;
  // The entry stands for the routes through its link and gateway at the bypass priorities; one
  // of the same network and link at any other priority is someone else's. In this order a
  // priority of 0, which a delete reads as "any", reaches only the route at 0.
  for (uint32_t prio : BypassPriorities(nl_addr_get_family(dst.get()))) {
    bool there = std::any_of(have->begin(), have->end(), [&](const Existing& x) { return x.same && x.prio == prio; });
    if (!there) continue;
    auto r = BypassRoute(dst.get(), ifindex, gw.get(), prio, true);
    (void)rtnl_route_delete(sock, r.get(), 0);  // gone meanwhile: fine
  }
}

}  // namespace

AddResult AddBypass(const Route& via, const SaveFn& save, const std::vector<std::string>& networks) {
  auto sock = Connect();
  return AddBypassWith(via, save, networks, [&](const Added& e) -> net::Error {
    if (!sock) return sock.error();
    return AddEntry(sock->get(), e);
  });
}

void RemoveBypass(const std::vector<Added>& routes) {
  auto sock = Connect();
  if (!sock) return;
  for (const auto& e : routes) RemoveEntry(sock->get(), e);
}

namespace {

// A link name as the kernel allows it; anything else (from a damaged record) is never a path.
bool LinkNameOK(const std::string& name) {
  return !name.empty() && name.size() < IF_NAMESIZE && name != "." && name != ".." &&
         name.find_first_of("/ \t\n\r\0"sv) == std::string::npos;
}

std::string RPPath(const std::string& link) { return "/proc/sys/net/ipv4/conf/" + link + "/rp_filter"; }

net::Result<int> ReadRP(const std::string& link) {
  std::ifstream f(RPPath(link));
  int v = -1;
  if (!(f >> v) || v < 0 || v > 2) return net::Error::New(fmt::format("не прочитать {}", RPPath(link)));
  return v;
}

net::Error WriteRP(const std::string& link, int value) {
  if (!LinkNameOK(link)) return net::Error::New("неверное имя адаптера");
  std::ofstream f(RPPath(link));
  f << value << '\n';
  f.flush();
  if (!f) return net::Error::New(fmt::format("не записать {}", RPPath(link)));
  return {};
}

net::Result<int> StrictRP(const std::string& link) {
  if (!LinkNameOK(link)) return net::Error::New("неверное имя адаптера");
  auto all = ReadRP("all");
  if (!all.ok()) return all.error();
  auto own = ReadRP(link);
  if (!own.ok()) return own.error();
  return std::max(*all, *own) == 1 ? *own : -1;
}

// IFF_UP of a link, or its absence.
bool DeviceUp(const std::string& device) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, device.data(), std::min(device.size(), sizeof ifr.ifr_name - 1));
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

net::Error WaitDevice(const net::Context& ctx, const std::string& device) {
  if (!LinkNameOK(device)) return net::Error::New("неверное имя адаптера");
  net::CancelContext bounded = ctx.WithTimeout(kDeviceWait);
  while (!DeviceUp(device)) {
    if (!bounded.sleep(std::chrono::milliseconds(20))) {
      if (ctx.done()) return ctx.err();
      return net::Error::New(fmt::format("не появился за {} с", kDeviceWait.count() / 1000));
    }
  }
  return {};
}

// The blocking route of an IPv6 network: unreachable, so programs fall back to IPv4 at once.
constexpr uint32_t kBlockPriority = 1;

RoutePtr BlockRoute(nl_addr* dst) {
  RoutePtr r(rtnl_route_alloc());
  rtnl_route_set_family(r.get(), nl_addr_get_family(dst));
  rtnl_route_set_table(r.get(), RT_TABLE_MAIN);
  rtnl_route_set_type(r.get(), RTN_UNREACHABLE);
  rtnl_route_set_protocol(r.get(), RTPROT_STATIC);
  rtnl_route_set_priority(r.get(), kBlockPriority);
  rtnl_route_set_scope(r.get(), RT_SCOPE_UNIVERSE);
  rtnl_route_set_dst(r.get(), dst);
  return r;
}

// Whether an unreachable route to exactly dst at the block priority is there, and the lowest
// priority any route to dst holds otherwise.
struct BlockLook {
  bool ours = false;
  bool beaten = false;
};

net::Result<BlockLook> LookBlock(nl_sock* sock, nl_addr* dst) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock, nl_addr_get_family(dst), 0, &raw); err < 0) return NlError(err);
  Cache routes(raw);
  BlockLook out;
  std::string want = AddrText(dst);
  for (nl_object* o = nl_cache_get_first(routes.get()); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN) continue;
    nl_addr* d = rtnl_route_get_dst(r);
    if (!d || nl_addr_get_prefixlen(d) != nl_addr_get_prefixlen(dst) || AddrText(d) != want) continue;
    uint32_t prio = rtnl_route_get_priority(r);
    if (prio == kBlockPriority && rtnl_route_get_type(r) == RTN_UNREACHABLE) out.ours = true;
    else if (prio <= kBlockPriority) out.beaten = true;
  }
  return out;
}

net::Error AddBlock(nl_sock* sock, const std::string& network) {
  Addr dst = ParsePrefix(network);
  if (!dst) return net::Error::New("неверная сеть");
  auto look = LookBlock(sock, dst.get());
  if (!look.ok()) return look.error();
  if (look->ours) return ErrRouteExists();
  if (look->beaten) return net::Error::New("сеть уже занята другим маршрутом");
  auto r = BlockRoute(dst.get());
  if (int err = rtnl_route_add(sock, r.get(), NLM_F_EXCL); err < 0) return NlError(err);
  return {};
}

void RemoveBlock(nl_sock* sock, const std::string& network) {
  Addr dst = ParsePrefix(network);
  if (!dst) return;
  // An IPv6 delete does not look at the type: delete only when the route there is ours.
  auto look = LookBlock(sock, dst.get());
  if (!look.ok() || !look->ours) return;
  auto r = BlockRoute(dst.get());
  (void)rtnl_route_delete(sock, r.get(), 0);
}

bool IPv6On() {
  std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
  int disabled = 0;
  // No such file: the kernel has no IPv6 at all.
  if (!(f >> disabled)) return false;
  return disabled == 0;
}

}  // namespace

TunnelResult AddTunnelRoutes(const net::Context& ctx, const TunnelSpec& spec, const TunnelRecord& have,
                             const TunnelSaveFn& save) {
  auto sock = Connect();
  TunnelOps ops;
  ops.waitDevice = [&](const std::string& device) { return WaitDevice(ctx, device); };
  ops.strictRP = StrictRP;
  ops.setRP = WriteRP;
  ops.addRoute = [&](const std::string& device, const std::string& network) -> net::Error {
    if (!sock) return sock.error();
    unsigned index = if_nametoindex(device.c_str());
    if (index == 0) return net::Error::New(fmt::format("нет адаптера {}", device));
    return AddEntry(sock->get(), Added{index, network, ""});
  };
  ops.addBlock = [&](const std::string& network) -> net::Error {
    if (!sock) return sock.error();
    return AddBlock(sock->get(), network);
  };
  ops.removeBlock = [&](const std::string& network) {
    if (sock) RemoveBlock(sock->get(), network);
  };
  ops.ipv6On = IPv6On;
  return AddTunnelWith(spec, have, save, ops);
}

void RemoveTunnelRoutes(const TunnelRecord& rec) {
  auto sock = Connect();
  if (sock) {
    // No device: the halves went with it.
    unsigned index = LinkNameOK(rec.Device) ? if_nametoindex(rec.Device.c_str()) : 0;
    // Only the halves are ever listed: a damaged record neither names other routes nor makes the
    // start walk the table once per entry of a huge list.
    auto listed = [](const std::vector<std::string>& list, const std::string& network) {
      return std::find(list.begin(), list.end(), network) != list.end();
    };
    for (Family family : {Family::IPv4, Family::IPv6}) {
      for (const auto& network : TunnelHalves(family)) {
        if (index != 0 && listed(rec.Routes, network)) RemoveEntry(sock->get(), Added{index, network, ""});
        if (family == Family::IPv6 && listed(rec.Blocked, network)) RemoveBlock(sock->get(), network);
      }
    }
  }
  // Put back only what is still ours: a value someone set since stays.
  if (rec.RPOld >= 0 && LinkNameOK(rec.RPLink)) {
    auto now = ReadRP(rec.RPLink);
    if (now.ok() && *now == 2) (void)WriteRP(rec.RPLink, rec.RPOld);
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
  // Asked as a user's program is routed, not as this root process: rules by uid count.
  rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + req.hdr.nlmsg_len);
  rta->rta_type = RTA_UID;
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(sizeof(uint32_t)));
  const uint32_t uid = kProgramUid;
  std::memcpy(RTA_DATA(rta), &uid, sizeof uid);
  req.hdr.nlmsg_len += RTA_ALIGN(rta->rta_len);

  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return net::Error::New(fmt::format("netlink: {}", std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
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
    // NLMSG_OK's test, without the macro's comparison of the signed length with the unsigned field.
    auto fits = [](const nlmsghdr* h, int left) {
      return left >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= unsigned(left);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); fits(h, left); h = NLMSG_NEXT(h, left)) {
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
