#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the socket headers first.
#include <iphlpapi.h>

#include "client/net/ip.h"

namespace tervik::net {

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  // The list may grow between the two calls; a few tries are enough.
  for (int tries = 0; tries < 3; ++tries) {
    buf.resize(size);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG rc = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr, first, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return out;
    for (auto* a = first; a != nullptr; a = a->Next) {
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        std::string ip = SockaddrIP(u->Address.lpSockaddr);
        if (!ip.empty()) out.push_back(std::move(ip));
      }
    }
    return out;
  }
  return out;
}

}  // namespace tervik::net
