// The subscription and the Valve relay list: downloaded at start, then on the loop's schedule.
#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/core/valve.h"
#include "client/net/ip.h"
#include "client/net/text.h"
#include "client/service/daemon.h"
#include "client/service/host.h"

namespace tervik::service {

namespace {

Time wallNow() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

void Daemon::refreshSub() {
  std::string address;
  {
    net::MutexLock lk(mu);
    address = sec.Sub;
    // Stamped before the download and before the empty check, so a failed or skipped refresh
    // counts as an attempt too.
    lastSub = Clock::now();
  }
  if (address.empty()) return;
  if (net::Error e = setSub(address, false); !e.ok()) {
    log.Printf("подписка не обновилась: {}", core::Redact(e.text()));
  }
}

net::Error Daemon::setSub(const std::string& address, bool force) {
  std::string addr(net::TrimSpace(address));
  net::AddressCheck notLocal;
  if (!localSubscriptions_) {
    // Checked on the address each connection is dialled to, so neither a name resolving here nor a
    // redirect gets the root service to fetch from this machine on an account's behalf.
    notLocal = [](const std::string& ip) {
      if (!net::IsLocalTarget(ip, net::OwnAddresses())) return net::Error();
      return net::Error::New(kLocalSubText);
    };
  }
  auto got = core::Fetch(life.WithTimeout(timings.download), *http, addr, notLocal);
  if (!got.ok()) return got.error();

  bool changed = false, on = false;
  net::Error saved;
  std::vector<core::Profile> old;  // freed after the save, outside the lock
  std::map<std::string, int> oldPings;
  persist(
      [&]() REQUIRES(mu) -> std::optional<secret> {
        // A refresh of the stored address whose download ran while the user put in another
        // subscription is stale: storing it would bring the old subscription back.
        if (!force && addr != sec.Sub) return std::nullopt;
        changed = force || addr != sec.Sub || !sameProfiles(*got, sec.Profiles);
        sec.Sub = addr;
        old.swap(sec.Profiles);
        sec.Profiles = std::move(*got);
        keepPingsOf(sec.Profiles, oldPings);
        sec.Updated = wallNow();
        on = state == State::On;
        return sec;
      },
      [&](const secret& s) { saved = store.SaveSecret(s); });
  // The old list, the download, the copy for the file and its text leave a heap many times the
  // new list: give it back, or a large subscription replaced by a small one keeps its peak.
  old = {};
  oldPings = {};
  *got = {};
  releaseFreedMemory();
  if (!saved.ok()) return saved;
  if (changed && on) event(Event::Rebuild);
  return {};
}

void Daemon::keepPingsOf(const std::vector<core::Profile>& profiles, std::map<std::string, int>& dropped) {
  // Figures of profiles the list no longer holds would be counted beside it ("отвечают N из M")
  // and kept for the life of the service; the others survive the refresh.
  std::map<std::string, int> kept;
  for (const auto& p : profiles) {
    if (auto it = cache.pings.find(p.ID); it != cache.pings.end()) kept.insert(*it);
  }
  dropped.swap(cache.pings);
  cache.pings = std::move(kept);
}

bool Daemon::sameProfiles(const std::vector<core::Profile>& a, const std::vector<core::Profile>& b) {
  // Field by field, outbounds by their stored text: it runs under mu, and a tree of each list
  // cost many times the lists themselves.
  return a == b;
}

void Daemon::refreshValve(bool rebuild) {
  auto got = core::FetchValve(life.WithTimeout(timings.download), *http, endpoints.steamAPI);
  if (!got.ok()) {
    {
      net::MutexLock lk(mu);
      cache.relaysAt = Clock::now();
    }
    log.Printf("список Valve не скачался, беру сети Valve из сборки: {}", core::Redact(got.error().text()));
    return;
  }
  size_t before = 0, after = 0;
  bool onDirect = false;
  persist(
      [&]() REQUIRES(mu) {
        cache.relaysAt = Clock::now();
        before = core::ValveNets(cache.relays).size();
        cache.relays = *got;
        after = core::ValveNets(cache.relays).size();
        onDirect = state == State::On && settings.ValveDirect;
        return std::optional<std::vector<std::string>>(cache.relays);
      },
      [&](const std::vector<std::string>& list) {
        core::Json arr = core::Json::array();
        for (const auto& a : list) arr.push_back(a);
        (void)store.Write("valve.json", core::Dump(arr));
      });
  if (rebuild && onDirect && before != after) event(Event::Rebuild);
}

void Daemon::loadRelays() {
  auto text = store.Read("valve.json");
  if (!text.ok()) return;
  auto j = core::ParseBounded(*text);
  if (!j.ok() || !j->is_array()) return;
  std::vector<std::string> list;
  for (const auto& v : *j) {
    if (!v.is_string()) return;
    list.push_back(v.get<std::string>());
  }
  net::MutexLock lk(mu);
  cache.relays = std::move(list);
}

}  // namespace tervik::service
