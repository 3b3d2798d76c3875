/*
 * Lists the addresses getifaddrs reports as text; entries with no address or another family come
 * back empty from SockaddrIP and are skipped.
 */
#include <ifaddrs.h>

#include "client/net/ip.h"

namespace tervik::net {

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
