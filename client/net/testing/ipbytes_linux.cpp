/*
 * Tries IPv4 first, then IPv6; inet_pton returns 1 only for a valid literal.
 */
#include <arpa/inet.h>

#include "client/net/testing/ipbytes.h"

namespace tervik::net::testing {

int IPLiteralBytes(const std::string& s, unsigned char out[16]) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) return 16;
  return 0;
}

}  // namespace tervik::net::testing
