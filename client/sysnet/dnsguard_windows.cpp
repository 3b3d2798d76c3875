// On Windows the guard is the service's own set of filtering-platform filters (wfp_windows.h) in a
// dynamic session: a crash of the service takes them with it, so nothing is left to clean up at
// the next start, and the engine, in the service's kill-on-close job, cannot outlive them.
#include "client/sysnet/dnsguard.h"
#include "client/sysnet/wfp_windows.h"

namespace tervik::sysnet {

namespace {

detail::WfpGuard& Guard() {
  // Never destroyed: the session ends with the process, and fwpuclnt may be gone by then.
  static auto* g = new detail::WfpGuard(detail::SystemWfp());
  return *g;
}

}  // namespace

net::Error InstallDNSGuard(const GuardSpec& spec) { return Guard().Install(spec); }

net::Error DNSGuardTunnelUp() { return Guard().TunnelUp(); }

net::Error RemoveDNSGuard() { return Guard().Remove(); }

bool DNSGuardInPlace() { return Guard().InPlace(); }

const char* DNSGuardAbsentText() { return "фильтров WFP нет"; }

net::Error RunNft(std::string_view script, const std::string& nft) {
  return net::Error::New("nftables есть только в Linux");
}

}  // namespace tervik::sysnet
