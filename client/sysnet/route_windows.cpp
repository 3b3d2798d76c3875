// Placeholder until the IP Helper side lands: every call answers that it is not supported.
#include "client/sysnet/route.h"

namespace tervik::sysnet {

namespace {
net::Error unsupported(std::string_view what) {
  return net::Error::New(std::string(what) + ": не поддерживается в этой сборке для Windows");
}
}  // namespace

net::Result<Route> defaultRoute(Family, std::string_view) { return unsupported("маршрут по умолчанию"); }

net::Result<Route> DefaultRoute(std::string_view skip) { return defaultRoute(Family::IPv4, skip); }

bool IPv6Usable(std::string_view) { return false; }

AddResult AddBypass(const Route&, const SaveFn&, const std::vector<std::string>&) {
  AddResult r;
  r.err = unsupported("обходные маршруты");
  return r;
}

void RemoveBypass(const std::vector<Added>&) {}

net::Result<std::string> RouteFor(std::string_view) { return unsupported("поиск маршрута"); }

}  // namespace tervik::sysnet
