// Where the traffic really goes: the tunnel's and the direct exit with their places, Russian sites
// and the Valve networks. Cached, because every opening of the window's view would otherwise ask
// the outside services again.
#include <thread>

#include "client/core/subscription.h"
#include "client/net/task.h"
#include "client/net/text.h"
#include "client/service/daemon.h"
#include "client/service/diagtext.h"

namespace tervik::service {

namespace {

ipc::CheckItem line(const char* name, std::string result, bool ok, std::string where = "") {
  // Geolocation texts and echo answers come from outside: nothing link- or token-like passes.
  return ipc::CheckItem{name, core::Redact(result), ok, core::Redact(where)};
}

// A geolocation answer counts only with an address in it.
net::Result<engine::Place> addressed(net::Result<engine::Place> p) {
  if (p.ok() && !isAddress(net::TrimSpace(p->IP))) return net::Error::New("сервис адресов ответил не адресом");
  if (p.ok()) p->IP = std::string(net::TrimSpace(p->IP));
  return p;
}

}  // namespace

std::string placeLine(bool withISP, const engine::Place& p) {
  std::string text = p.Text();
  if (!withISP) return text;
  std::string isp(net::TrimSpace(p.ISP));
  if (isp.empty()) return text;
  if (text.empty()) return isp;
  return text + " · " + isp;
}

net::Result<engine::Place> Daemon::placeOf(const engine::Core& eng, const std::string& tag) const {
  {
    net::CancelContext c = life.WithTimeout(timings.placeStep);
    net::Result<engine::Place> p = addressed(eng.Geo(c, tag));
    if (p.ok()) return p;
  }
  // Without a place the address alone still says where the traffic leaves.
  net::CancelContext c = life.WithTimeout(timings.placeStep);
  net::Result<std::string> ip = echoAddress(eng.ExitIP(c, tag));
  if (!ip.ok()) return ip.error();
  engine::Place p;
  p.IP = *ip;
  return p;
}

engine::Place Daemon::ownPlace() const {
  net::ClientOptions o;
  o.timeout = timings.ownPlace;
  o.extraCAFile = http->options().extraCAFile;
  net::Client client(std::move(o));
  net::CancelContext c = life.WithTimeout(timings.ownPlace);
  net::Result<engine::Place> p = addressed(engine::GeoWith(c, client, endpoints.geo));
  if (!p.ok()) return engine::Place{};
  return *p;
}

std::vector<ipc::CheckItem> Daemon::measureRoutes(const std::shared_ptr<engine::Core>& eng, const core::Settings& s) {
  if (!eng) {
    return {line("VPN", "выключен, всё идёт напрямую", true, placeLine(true, ownPlace()))};
  }

  net::Result<engine::Place> tun = net::Error::New("нет ответа");
  net::Result<engine::Place> dir = net::Error::New("нет ответа");
  {
    std::thread a = net::Start("routes tunnel", [&] { tun = placeOf(*eng, ""); });
    std::thread b = net::Start("routes direct", [&] { dir = placeOf(*eng, "direct"); });
    a.join();
    b.join();
  }

  std::vector<ipc::CheckItem> out;
  if (!tun.ok()) {
    out.push_back(line("Через VPN", "нет ответа", false));
  } else {
    // The same public address both ways: the tunnel does not change where traffic comes out.
    bool same = dir.ok() && !tun->IP.empty() && tun->IP == dir->IP;
    out.push_back(line("Через VPN", tun->IP, !same, placeLine(false, *tun)));
  }
  if (!dir.ok()) {
    out.push_back(line("Ваш обычный интернет", "нет ответа", false));
  } else {
    out.push_back(line("Ваш обычный интернет", dir->IP, true, placeLine(true, *dir)));
  }

  const char* ru = "Российские сайты";
  if (s.Mode == "only") {
    out.push_back(line(ru, "напрямую", true, "в этом режиме всё, кроме списка, и так напрямую"));
  } else if (!s.RuDirect) {
    out.push_back(line(ru, "через VPN", true, "переключатель выключен"));
  } else if (!hasGeo()) {
    out.push_back(line(ru, "не проверено", false, "нет списков российских сайтов в установке"));
  } else {
    net::CancelContext c = life.WithTimeout(timings.placeStep);
    // Only an address is an answer: a page from a portal or a proxy in between says nothing.
    net::Result<std::string> seen = echoAddress(sysGet(c, endpoints.yandexEcho));
    if (!seen.ok()) {
      out.push_back(line(ru, "нет ответа", false));
    } else if (dir.ok() && *seen == dir->IP) {
      out.push_back(line(ru, "напрямую", true, placeLine(false, *dir)));
    } else if (tun.ok() && *seen == tun->IP) {
      out.push_back(line(ru, "идут через VPN", false, "правило не сработало"));
    } else {
      out.push_back(line(ru, "напрямую", true, *seen));
    }
  }

  const char* steam = "Steam и игры";
  if (!s.ValveDirect) {
    out.push_back(line(steam, "через VPN", true));
  } else if (net::Result<std::string> via = network.RouteFor(kValveProbe); !via.ok()) {
    out.push_back(line(steam, "маршрут не найден", false));
  } else if (net::ToLower(*via) == net::ToLower(sysnet::kOwnAdapter)) {
    out.push_back(line(steam, "идут через VPN", false, "правило не сработало"));
  } else {
    out.push_back(line(steam, "напрямую", true));
  }
  return out;
}

std::vector<ipc::CheckItem> Daemon::routeCheck() {
  uint64_t gen;
  std::shared_ptr<engine::Core> eng;
  core::Settings s;
  {
    net::MutexLock lk(mu);
    if (!cache.routesOut.empty() && cache.routesAt && Clock::now() - *cache.routesAt < timings.routesCache)
      return cache.routesOut;
    gen = cache.routesGen;
    eng = run.core;
    s = settings;
  }
  std::vector<ipc::CheckItem> out = measureRoutes(eng, s);
  bool stored = false;
  {
    net::MutexLock lk(mu);
    // A picture taken across a reconnect or a change of settings is shown once, never kept.
    if (cache.routesGen == gen) {
      cache.routesOut = out;
      cache.routesAt = Clock::now();
      stored = true;
    }
  }
  if (stored) tell("routes", "");
  return out;
}

}  // namespace tervik::service
