// The subscription and the Valve relay list: downloaded at start, then on the loop's schedule.
#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/core/valve.h"
#include "client/net/text.h"
#include "client/service/daemon.h"

namespace tervik::service {

namespace {

Time wallNow() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

void Daemon::refreshSub() {
  std::string address;
  {
    std::lock_guard lk(mu);
    address = sec.Sub;
    lastSub = Clock::now();
  }
  if (address.empty()) return;
  if (net::Error e = setSub(address, false); !e.ok()) {
    log.Printf("подписка не обновилась: {}", core::Redact(e.text()));
  }
}

net::Error Daemon::setSub(const std::string& address, bool force) {
  std::string addr(net::TrimSpace(address));
  auto got = core::Fetch(life.WithTimeout(timings.download), *http, addr);
  if (!got.ok()) return got.error();

  bool changed, on;
  secret copy;
  // Swap and save one download at a time, so the file always ends with the record in force.
  std::lock_guard saving(secSave_);
  {
    std::lock_guard lk(mu);
    // A refresh of the stored address whose download ran while the user put in another
    // subscription is stale: storing it would bring the old subscription back.
    if (!force && addr != sec.Sub) return {};
    changed = force || addr != sec.Sub || !sameProfiles(*got, sec.Profiles);
    sec.Sub = addr;
    sec.Profiles = std::move(*got);
    sec.Updated = wallNow();
    on = state == kOn;
    copy = sec;
  }
  if (net::Error e = store.SaveSecret(copy); !e.ok()) return e;
  if (changed && on) event("rebuild");
  return {};
}

bool Daemon::sameProfiles(const std::vector<core::Profile>& a, const std::vector<core::Profile>& b) {
  auto dump = [](const std::vector<core::Profile>& ps) {
    core::Json arr = core::Json::array();
    for (const auto& p : ps) arr.push_back(core::ToJson(p));
    return core::Dump(arr);
  };
  return dump(a) == dump(b);
}

void Daemon::refreshValve(bool rebuild) {
  auto got = core::FetchValve(life.WithTimeout(timings.download), *http, endpoints.steamAPI);
  std::unique_lock lk(mu);
  relaysAt = Clock::now();
  if (!got.ok()) {
    lk.unlock();
    log.Printf("список Valve не скачался, беру сети Valve из сборки: {}",
               core::Redact(got.error().text()));
    return;
  }
  size_t before = core::ValveNets(relays).size();
  relays = *got;
  size_t after = core::ValveNets(relays).size();
  bool onDirect = state == kOn && settings.ValveDirect;
  lk.unlock();

  saveRelays(*got);
  if (rebuild && onDirect && before != after) event("rebuild");
}

void Daemon::saveRelays(const std::vector<std::string>& list) {
  core::Json arr = core::Json::array();
  for (const auto& a : list) arr.push_back(a);
  (void)store.Write("valve.json", core::Dump(arr));
}

void Daemon::loadRelays() {
  auto text = store.Read("valve.json");
  if (!text.ok()) return;
  core::Json j = core::Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  std::vector<std::string> list;
  for (const auto& v : j) {
    if (!v.is_string()) return;
    list.push_back(v.get<std::string>());
  }
  std::lock_guard lk(mu);
  relays = std::move(list);
}

}  // namespace tervik::service
