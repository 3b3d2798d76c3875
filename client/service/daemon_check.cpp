// The self-check the window shows line by line, and the small GET over the machine's own path that
// the checks share.
#include <fmt/format.h>

#include "client/core/subscription.h"
#include "client/engine/tunprobe.h"
#include "client/net/text.h"
#include "client/service/daemon.h"
#include "client/service/diagtext.h"
#include "client/service/version.h"
#include "client/sysnet/dnsguard.h"

namespace tervik::service {

namespace {

constexpr size_t kSysGetCap = 256;

bool isOwnAdapter(const std::string& name) {
  return net::ToLower(name) == net::ToLower(sysnet::kOwnAdapter);
}

}  // namespace

net::Result<std::string> Daemon::sysGet(const net::Context& ctx, const std::string& url) const {
  // The probe's own path: the machine's routes, names from the tunnel's DNS, no reuse, no limit
  // besides ctx.
  net::ClientOptions o = engine::tunResolver(endpoints).ClientOptions();
  o.extraCAFile = http->options().extraCAFile;
  net::Client client(std::move(o));
  net::Request req;
  req.url = url;
  std::string body;
  auto resp = client.Stream(ctx, req, [&body](std::string_view piece) {
    body.append(piece.substr(0, kSysGetCap - body.size()));
    return body.size() < kSysGetCap;
  });
  if (!resp.ok()) return resp.error();
  std::string_view t = net::TrimSpace(body);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

std::vector<ipc::CheckItem> Daemon::check(const std::string& window) {
  std::shared_ptr<engine::Core> eng;
  State st;
  std::string err, pickID;
  bool autoPick, v6, guardAsk;
  std::string guardFail;
  size_t bypass, stored;
  Time updated;
  core::Settings s;
  std::map<std::string, int> measured;
  Moment measuredAt;
  {
    net::MutexLock lk(mu);
    eng = core;
    st = state;
    err = lastErr;
    pickID = pick;
    autoPick = pickAuto;
    bypass = routes.size();
    s = settings;
    stored = sec.Profiles.size();
    updated = sec.Updated;
    v6 = ipv6;
    guardAsk = guardAsked;
    guardFail = guardErr;
    measured = pings;
    measuredAt = pingAt;
  }

  std::vector<ipc::CheckItem> out;
  auto add = [&out](const char* name, std::string result, bool ok) {
    // Every text that came from outside (the window, the subscription, an error, an echo) is shown
    // redacted, so no link, address or token reaches the window from here.
    out.push_back(ipc::CheckItem{name, core::Redact(result), ok, ""});
  };
  const std::string ver = version();

  add("Служба", "работает, версия " + ver, true);

  if (window.empty()) {
    add("Окно", "версия не пришла", false);
  } else if (window == ver) {
    add("Окно", "версия " + window, true);
  } else {
    add("Окно", "версия " + window + ", служба " + ver + ": перезапустите окно", false);
  }

  if (stored > 0) {
    add("Подписка", fmt::format("{} профилей, обновлена {}", stored, ago(updated)), true);
  } else {
    add("Подписка", "не добавлена", false);
  }

  switch (st) {
    case State::On:
      add("Туннель", "включён", true);
      break;
    case State::Error:
      add("Туннель", "ошибка: " + err, false);
      break;
    default:
      add("Туннель", "выключен, интернет напрямую", true);
      break;
  }

  if (st == State::On) {
    add("Сейчас", profileName(pickID) + ", " + (autoPick ? "выбрал «Авто»" : "выбран вручную"), true);
  }

  // One after another, each under its own limit; the daemon's end cuts them short.
  if (eng) {
    {
      net::CancelContext c = life.WithTimeout(timings.checkStep);
      net::Error e = engine::probe(c, endpoints, http->options().extraCAFile);
      if (e.ok()) {
        add("Интернет через туннель", "работает", true);
      } else {
        add("Интернет через туннель", "нет: " + core::Redact(e.text()), false);
      }
    }
    for (auto [name, tag] : {std::pair{"Выход через туннель", ""}, {"Выход напрямую", "direct"}}) {
      net::CancelContext c = life.WithTimeout(timings.checkStep);
      net::Result<std::string> ip = echoAddress(eng->ExitIP(c, tag));
      if (ip.ok()) {
        add(name, *ip, true);
      } else {
        add(name, "нет ответа: " + core::Redact(ip.error().text()), false);
      }
    }
  }

  const char* valve = "Deadlock и Steam напрямую";
  if (!s.ValveDirect) {
    add(valve, "выключено в настройках", true);
  } else if (net::Result<std::string> via = network.RouteFor(kValveProbe); !via.ok()) {
    add(valve, "маршрут не найден", false);
  } else if (isOwnAdapter(*via)) {
    add(valve, "Valve идёт в туннель", false);
  } else if (eng) {
    add(valve, fmt::format("через {}, {} сетей Valve мимо туннеля", *via, bypass), true);
  } else {
    add(valve, "туннель выключен, всё и так напрямую", true);
  }

  if (eng) {
    add("IPv6", v6 ? "идёт в туннель" : "нет в системе или выключен, закрыт", true);
  }

  if (s.DNSGuard) {
    // The table itself is asked, not what the connect remembers: nft may have lost it since.
    const char* guardRow = "Защита от утечки DNS";
    // A connect puts its guard in place before the tunnel is up: while it runs, the row tells that.
    const bool guarding = st == State::Connecting && guardAsk;
    if ((st != State::On || !eng) && !guarding) {
      add(guardRow, "не действует: туннель не подключён", false);
    } else if (!guardFail.empty()) {
      add(guardRow, "не включена: " + guardFail, false);
    } else if (!guardAsk) {
      add(guardRow, "не включена: была выключена в настройках при подключении, переподключитесь", false);
    } else if (!network.DNSGuardInPlace()) {
      add(guardRow, std::string("не включена: ") + sysnet::DNSGuardAbsentText(), false);
    } else {
      add(guardRow, "включена", true);
    }
  }

  if (measuredAt) {
    size_t answer = 0;
    for (const auto& [id, ms] : measured) {
      if (ms > 0) ++answer;
    }
    add("Профили", fmt::format("отвечают {} из {}, замер {}", answer, stored, ago(measuredAt)), answer > 0);
  } else {
    add("Профили", "ещё не замерены: вкладка «Серверы», «Замерить»", true);
  }

  std::vector<std::string> warn = warnings();
  for (const std::string& w : warn) add("Предупреждение", w, false);
  if (warn.empty()) add("Другие клиенты", "не мешают", true);

  {
    net::MutexLock lk(mu);
    checkRes = out;
    checkAt = Clock::now();
  }
  return out;
}

}  // namespace tervik::service
