// Placeholder until the IP Helper notifications land.
#include "client/sysnet/network.h"

namespace tervik::sysnet {

net::Result<StopFn> Watch(std::string_view, std::function<void()>, std::chrono::milliseconds) {
  return net::Error::New("слежение за сетью: не поддерживается в этой сборке для Windows");
}

std::vector<std::string> Foreign(std::string_view) { return {}; }

}  // namespace tervik::sysnet
