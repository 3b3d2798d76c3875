// The daemon's steps whose full form comes with the connect, health, measurement, update and report
// work. Until then they keep the loop's contract: connect ends in a state, teardown really takes
// down whatever runs, and the periodic jobs note that they ran so the loop does not restart them on
// every tick.
#include "client/service/daemon.h"

namespace tervik::service {

net::Error Daemon::connect() {
  std::lock_guard w(work);
  teardown();
  setState(kConnecting, "");
  net::Error e = net::Error::New("подключение пока не собрано в этой версии службы");
  {
    std::lock_guard lk(mu);
    nextTry = Clock::now() + timings.backoffMax;
  }
  setState(kError, e.text());
  return e;
}

void Daemon::teardown() {
  std::shared_ptr<engine::Core> running;
  std::vector<sysnet::Added> added;
  {
    std::lock_guard lk(mu);
    running = std::move(core);
    core.reset();
    added = std::move(routes);
    routes.clear();
    valveNets = 0;
    ipv6 = false;
    pick.clear();
    exitIP.clear();
  }
  if (running) {
    if (net::Error e = running->Close(); !e.ok()) log.Printf("ядро не закрылось: {}", e.text());
  }
  if (!added.empty()) {
    network.RemoveBypass(added);
    (void)store.SaveState({});
  }
}

void Daemon::health() {}

void Daemon::refreshExitIP() {}

void Daemon::checkUpdate() {}

void Daemon::flushReports() {
  std::lock_guard lk(reportMu);
  reportAt = Clock::now();
}

void Daemon::tell(const std::string& kind, const std::string& text) {}

net::Error Daemon::ping() { return {}; }

}  // namespace tervik::service
