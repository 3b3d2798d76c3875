// On Windows the engine gives its adapter the tunnel's DNS server itself (the TUN inbound's "dns"),
// and the adapter goes with the engine: nothing of the system's resolver is changed here.
#include "client/sysnet/resolver.h"

namespace tervik::sysnet {

struct Resolver::Impl {};

Resolver::Resolver(ResolverHost) : impl_(std::make_unique<Impl>()) {}
Resolver::~Resolver() = default;
bool Resolver::Keeping() { return false; }
ResolverResult Resolver::Point(const ResolverSpec&, const ResolverRecord& have, const ResolverSaveFn&) {
  return {have, {}};
}
void Resolver::Restore(const ResolverRecord&) {}

}  // namespace tervik::sysnet
