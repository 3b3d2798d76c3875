// The daemon's steps whose full form comes with the connect, health, measurement, update and report
// work. Until then they keep the loop's contract: a connect ends in a state, and the periodic jobs
// note that they ran so the loop does not restart them on every tick.
#include "client/service/daemon.h"

namespace tervik::service {

void Daemon::health() {}

void Daemon::refreshExitIP() {}

void Daemon::checkUpdate() {}

void Daemon::flushReports() {
  net::MutexLock lk(reportMu);
  reportAt = Clock::now();
}

void Daemon::tell(const std::string& kind, const std::string& text) {}

net::Error Daemon::ping() { return {}; }

}  // namespace tervik::service
