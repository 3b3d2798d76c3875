#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "client/net/ip.h"

namespace tervik::net {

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

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    std::string ip = SockaddrIP(i->ifa_addr);
    if (!ip.empty()) out.push_back(std::move(ip));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tervik::net
