/*
 * Converts address text to bytes and socket addresses to text, and decides whether a target points
 * back at this machine. The decision compares bytes, not strings, so two spellings of one IPv6
 * address match. Both the target and the caller's own list pass through the same unmapping first,
 * and nothing is kept between calls.
 */
#include "client/net/ip.h"

// The socket address types and their text forms are the same calls on both systems, in other headers.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>

namespace tervik::net {

namespace {

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) becomes the IPv4 address it stands for.
int unmapped(const std::string& ip, unsigned char out[16]) {
  int n = IPLiteralBytes(ip, out);
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::memcmp(out, prefix, sizeof prefix) == 0) {
    std::memmove(out, out + 12, 4);
    return 4;
  }
  return n;
}

bool localByKind(const unsigned char* b, int n) {
  if (n == 4) {
    // 0.0.0.0/8 dials this host on Linux; 127/8 loopback; 169.254/16 link-local.
    return b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254);
  }
  static const unsigned char zero[16] = {};
  bool unspecified = std::memcmp(b, zero, 16) == 0;
  bool loopback = std::memcmp(b, zero, 15) == 0 && b[15] == 1;
  // The mask keeps the top two bits of the second byte, which gives fe80::/10: fe80 to febf match,
  // fec0 does not.
  bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return unspecified || loopback || linkLocal;
}

}  // namespace

int IPLiteralBytes(const std::string& s, unsigned char out[16]) {
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
  return 0;
}

std::string SockaddrIP(const sockaddr* sa) {
  char buf[kIPTextMax] = {0};
  const void* addr = nullptr;
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  if (sa->sa_family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  if (addr == nullptr || ::inet_ntop(sa->sa_family, addr, buf, sizeof buf) == nullptr) return "";
  return buf;
}

bool IsLocalTarget(const std::string& ip, const std::vector<std::string>& own) {
  unsigned char b[16];
  int n = unmapped(ip, b);
  if (n == 0 || localByKind(b, n)) return true;
  return std::any_of(own.begin(), own.end(), [&](const std::string& o) {
    unsigned char ob[16];
    int on = unmapped(o, ob);
    // The length goes first: an own entry that does not parse gives 0, while n is 4 or 16 here, so
    // the unfilled ob is never compared.
    return on == n && std::memcmp(ob, b, size_t(n)) == 0;
  });
}

}  // namespace tervik::net
