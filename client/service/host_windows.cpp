// Placeholder until the service host for Windows lands.
#include "client/service/host.h"

namespace tervik::service {

void openCrashLog(const std::string&) {}

net::Error run(const HostOptions&, bool) {
  return net::Error::New("служба: не поддерживается в этой сборке для Windows");
}

}  // namespace tervik::service
