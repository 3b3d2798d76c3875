// Placeholder: the DNS guard is nft on Linux; Windows has none yet.
#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet {

net::Error InstallDNSGuard(const GuardSpec&) {
  return net::Error::New("защита DNS: не поддерживается в этой сборке для Windows");
}

net::Error RemoveDNSGuard() { return {}; }

bool DNSGuardInPlace() { return false; }

}  // namespace tervik::sysnet
