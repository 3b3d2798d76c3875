// The DNS guard is not built for Windows yet. The engine cannot stand in for it: Xray-core has no
// leak-blocking setting for its TUN inbound and drops unknown keys without a word. The guard there
// will be the service's own filtering-platform rules. Until then installing fails with the reason,
// so the checklist never reports a guard that is not in place, and there is nothing to remove.
#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet {

net::Error InstallDNSGuard(const GuardSpec&) {
  return net::Error::New("в Windows защита от утечки DNS пока не сделана");
}

net::Error RemoveDNSGuard() { return {}; }

bool DNSGuardInPlace() { return false; }

net::Error RunNft(std::string_view, const std::string&) {
  return net::Error::New("nftables есть только в Linux");
}

}  // namespace tervik::sysnet
