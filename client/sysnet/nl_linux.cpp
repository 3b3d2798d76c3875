/*
 * Wraps libnl calls so that each object comes back in an owning pointer and failures come back as
 * an error or an empty value. Connect yields the socket that Links reads from, while the address
 * helpers need no socket. ParsePrefix builds on ParseAddr and then narrows the prefix length.
 */
#include "client/sysnet/nl_linux.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>

namespace tervik::sysnet::detail {

net::Error NlError(int code) { return net::Error::New(nl_geterror(code)); }

net::Result<Sock> Connect() {
  Sock s(nl_socket_alloc());
  if (!s) return net::Error::New("netlink: нет памяти");
  // The socket already has its owner, so a failed connect frees it on return.
  if (int err = nl_connect(s.get(), NETLINK_ROUTE); err < 0) return NlError(err);
  return s;
}

net::Result<Cache> Links(nl_sock* sock) {
  nl_cache* c = nullptr;
  if (int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &c); err < 0) return NlError(err);
  return Cache(c);
}

Addr ParseAddr(std::string_view text) {
  std::string s(text);
  // Sixteen bytes fit either family; nl_addr_build copies them, so the buffer may die with the
  // call.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return Addr(nl_addr_build(AF_INET, buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return Addr(nl_addr_build(AF_INET6, buf, 16));
  return nullptr;
}

Addr ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return nullptr;
  Addr a = ParseAddr(text.substr(0, slash));
  if (!a) return nullptr;
  auto len_text = text.substr(slash + 1);
  unsigned len = 0;
  auto [p, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  // The number must use up the whole text: "24" passes, "24x" and an empty length do not.
  if (len_text.empty() || ec != std::errc() || p != len_text.data() + len_text.size()) return nullptr;
  if (len > nl_addr_get_len(a.get()) * 8) return nullptr;
  nl_addr_set_prefixlen(a.get(), static_cast<int>(len));
  return a;
}

std::string AddrText(const nl_addr* a) {
  if (!a || nl_addr_get_len(a) == 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  int family = nl_addr_get_family(a);
  if ((family != AF_INET && family != AF_INET6) || !inet_ntop(family, nl_addr_get_binary_addr(a), buf, sizeof buf))
    return "";
  return buf;
}

bool LinkUp(rtnl_link* link) {
  unsigned flags = rtnl_link_get_flags(link);
  return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

}  // namespace tervik::sysnet::detail
