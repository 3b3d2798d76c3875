// Small owners for libnl objects and address parsing shared by the Linux files of this package.
#pragma once

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/net/error.h"

namespace tervik::sysnet::detail {

struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct AddrFree {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct RouteFree {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct LinkFree {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};

using Sock = std::unique_ptr<nl_sock, SockFree>;
using Cache = std::unique_ptr<nl_cache, CacheFree>;
using Addr = std::unique_ptr<nl_addr, AddrFree>;
using RoutePtr = std::unique_ptr<rtnl_route, RouteFree>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkFree>;

// An error from a negative libnl code.
net::Error NlError(int code);
// A route socket connected in the calling thread's network namespace.
net::Result<Sock> Connect();
// The links of the calling thread's namespace, in the kernel's order.
net::Result<Cache> Links(nl_sock* sock);

// Strict address text: dotted quad or IPv6, no prefix. Empty when it does not parse.
Addr ParseAddr(std::string_view text);
// "address/length" with the length in range for the family.
Addr ParsePrefix(std::string_view text);
// The address's text form without a prefix length.
std::string AddrText(const nl_addr* a);

// Up in the sense of carrying traffic: administratively up and with a carrier (running).
bool LinkUp(rtnl_link* link);

}  // namespace tervik::sysnet::detail
