// Small steps that the connect, the health watch and the checks share.
#include <unistd.h>

#include "client/core/subscription.h"
#include "client/net/text.h"
#include "client/service/daemon.h"

namespace tervik::service {

// Takes mu itself to search the stored profiles. An id that is no longer among them still gets a
// usable name made from the id.
std::string Daemon::profileName(const std::string& id) {
  net::MutexLock lk(mu);
  for (const auto& p : sec.Profiles) {
    if (p.ID == id) return p.Title + " · " + p.Proto;
  }
  return "профиль " + id;
}

bool Daemon::hasGeo() const { return engine::CheckGeoFiles(engineOptions.assetDir).ok(); }

// Takes no lock itself. The generation moves with the clearing, so a number remembered from before
// the call no longer matches.
void Daemon::forgetRoutes() {
  cache.routesOut.clear();
  ++cache.routesGen;
}

void Daemon::markSick(const std::string& id, const net::Error& why) {
  {
    // A repeated mark replaces the deadline, so the period restarts instead of adding up. The lock
    // ends with this block because profileName below takes mu again.
    net::MutexLock lk(mu);
    sick[id] = Clock::now() + timings.sick;
  }
  log.Printf("{} не пропускает трафик ({}): убираю из «Авто» на {}", profileName(id), core::Redact(why.text()),
             net::DurationString(timings.sick));
}

}  // namespace tervik::service
