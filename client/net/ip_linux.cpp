/*
 * Tries inet_pton as IPv4, then as IPv6, so "::1" fails the first and gives 16.
 */
#include <arpa/inet.h>

#include "client/net/ip.h"

namespace tervik::net {

int IPLiteralBytes(const std::string& s, unsigned char out[16]) {
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
  return 0;
}

}  // namespace tervik::net
