// On Windows the engine guards DNS itself: its TUN settings carry "autoSystemWfpBlockLeak" when the
// guard is on (client/core/config.cpp), and its filtering-platform rules live exactly as long as
// the engine. The service has nothing of its own to install or clean up after a crash; installing
// only notes that the guard is asked for, so the checklist can tell it is in place.
#include <atomic>

#include "client/sysnet/dnsguard.h"

namespace tervik::sysnet {

namespace {
std::atomic<bool> asked{false};
}  // namespace

net::Error InstallDNSGuard(const GuardSpec& spec) {
  asked = true;
  return {};
}

net::Error RemoveDNSGuard() {
  asked = false;
  return {};
}

bool DNSGuardInPlace() { return asked; }

net::Error RunNft(std::string_view script, const std::string& nft) {
  return net::Error::New("nftables есть только в Linux");
}

}  // namespace tervik::sysnet
