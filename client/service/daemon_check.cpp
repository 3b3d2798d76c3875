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

// Upper bound in bytes on what sysGet keeps of a reply body; a longer reply is cut there and still
// counts as a success.
constexpr size_t kSysGetCap = 256;

// Both sides are lowered, so an adapter reported as "TERVIK" counts as our own whatever the case
// of kOwnAdapter.
bool isOwnAdapter(const std::string& name) { return net::ToLower(name) == net::ToLower(sysnet::kOwnAdapter); }

using Rows = std::vector<ipc::CheckItem>;

// What the checklist is made from, copied under mu at its start.
struct CheckInput {
  // The shared_ptr keeps the engine object alive for the probes that run after mu is released,
  // even if the daemon drops its own pointer meanwhile.
  std::shared_ptr<engine::Core> eng;
  State st = State::Off;
  std::string err, pickID;
  // guardAsk is what the connect asked for, while s.DNSGuard is the setting as it stands now; the
  // two differ once the setting is changed after connecting.
  bool autoPick = false, v6 = false, guardAsk = false;
  std::string guardFail;
  size_t bypass = 0, stored = 0;
  Time updated;
  core::Settings s;
  std::map<std::string, int> measured;
  Moment measuredAt;
};

void add(Rows& out, const char* name, const std::string& result, bool ok) {
  // Every text that came from outside (the window, the subscription, an error, an echo) is shown
  // redacted, so no link, address or token reaches the window from here.
  out.push_back(ipc::CheckItem{name, core::Redact(result), ok, ""});
}

void windowRow(Rows& out, const std::string& window, const std::string& ver) {
  if (window.empty()) {
    add(out, "Окно", "версия не пришла", false);
  } else if (window == ver) {
    add(out, "Окно", "версия " + window, true);
  } else {
    add(out, "Окно", "версия " + window + ", служба " + ver + ": перезапустите окно", false);
  }
}

void subscriptionRow(Rows& out, const CheckInput& in) {
  if (in.stored > 0) {
    add(out, "Подписка", fmt::format("{} профилей, обновлена {}", in.stored, ago(in.updated)), true);
  } else {
    add(out, "Подписка", "не добавлена", false);
  }
}

void tunnelRow(Rows& out, const CheckInput& in) {
  switch (in.st) {
    case State::On:
      add(out, "Туннель", "включён", true);
      break;
    case State::Error:
      add(out, "Туннель", "ошибка: " + in.err, false);
      break;
    // Off lands here and so does Connecting, which is therefore shown as switched off, with ok
    // set.
    default:
      add(out, "Туннель", "выключен, интернет напрямую", true);
      break;
  }
}

// One after another, each under its own limit; the daemon's end cuts them short.
void engineRows(Rows& out, engine::Core& eng, const net::Context& life, net::Duration step,
                const core::Endpoints& endpoints, const std::string& extraCA) {
  {
    // Each probe gets a fresh deadline derived from life, so a slow one does not eat into the time
    // of the next; the three together are allowed three steps.
    net::CancelContext c = life.WithTimeout(step);
    net::Error e = engine::probe(c, endpoints, extraCA);
    if (e.ok()) {
      add(out, "Интернет через туннель", "работает", true);
    } else {
      add(out, "Интернет через туннель", "нет: " + core::Redact(e.text()), false);
    }
  }
  for (auto [name, tag] : {std::pair{"Выход через туннель", ""}, {"Выход напрямую", "direct"}}) {
    net::CancelContext c = life.WithTimeout(step);
    // echoAddress takes the whole result, so a failed request and a reply that is not an address
    // both end in the error branch below.
    net::Result<std::string> ip = echoAddress(eng.ExitIP(c, tag));
    if (ip.ok()) {
      add(out, name, *ip, true);
    } else {
      add(out, name, "нет ответа: " + core::Redact(ip.error().text()), false);
    }
  }
}

// The own adapter is tested before the engine, so a route into it is flagged even when no engine
// is held.
void valveRow(Rows& out, const CheckInput& in, sysnet::Network& network) {
  const char* valve = "Deadlock и Steam напрямую";
  if (!in.s.ValveDirect) {
    add(out, valve, "выключено в настройках", true);
  } else if (net::Result<std::string> via = network.RouteFor(kValveProbe); !via.ok()) {
    add(out, valve, "маршрут не найден", false);
  } else if (isOwnAdapter(*via)) {
    add(out, valve, "Valve идёт в туннель", false);
  } else if (in.eng) {
    add(out, valve, fmt::format("через {}, {} сетей Valve мимо туннеля", *via, in.bypass), true);
  } else {
    add(out, valve, "туннель выключен, всё и так напрямую", true);
  }
}

void guardRow(Rows& out, const CheckInput& in, sysnet::Network& network) {
  // The table itself is asked, not what the connect remembers: nft may have lost it since.
  const char* row = "Защита от утечки DNS";
  // A connect puts its guard in place before the tunnel is up: while it runs, the row tells that.
  const bool guarding = in.st == State::Connecting && in.guardAsk;
  // On with an engine goes on, On without one stops here, and Connecting goes on only if the
  // connect asked for the guard. That last case needs no engine, since the guard precedes the
  // tunnel.
  if ((in.st != State::On || !in.eng) && !guarding) {
    add(out, row, "не действует: туннель не подключён", false);
  } else if (!in.guardFail.empty()) {
    add(out, row, "не включена: " + in.guardFail, false);
  } else if (!in.guardAsk) {
    // Only the On state gets here, because guarding already requires guardAsk. check calls this
    // function only with the setting on, so the setting was switched on after the connect.
    add(out, row, "не включена: была выключена в настройках при подключении, переподключитесь", false);
  } else if (!network.DNSGuardInPlace()) {
    add(out, row, std::string("не включена: ") + sysnet::DNSGuardAbsentText(), false);
  } else {
    add(out, row, "включена", true);
  }
}

void profilesRow(Rows& out, const CheckInput& in) {
  if (!in.measuredAt) {
    add(out, "Профили", "ещё не замерены: вкладка «Серверы», «Замерить»", true);
    return;
  }
  size_t answer = 0;
  for (const auto& [id, ms] : in.measured) {
    // Zero and negative values count as no answer: 120, -1, 35, -1, -1 gives 2. The total in the
    // row comes from the stored profiles, not from this map, so the two can disagree.
    if (ms > 0) ++answer;
  }
  add(out, "Профили", fmt::format("отвечают {} из {}, замер {}", answer, in.stored, ago(in.measuredAt)), answer > 0);
}

void warningRows(Rows& out, const std::vector<std::string>& warn) {
  for (const std::string& w : warn) add(out, "Предупреждение", w, false);
  if (warn.empty()) add(out, "Другие клиенты", "не мешают", true);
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
  // The subtraction cannot wrap, as body never grows past the cap. With 200 bytes held, a 100-byte
  // piece adds 56, and the false returned then ends the reading.
  auto resp = client.Stream(ctx, req, [&body](std::string_view piece) {
    body.append(piece.substr(0, kSysGetCap - body.size()));
    return body.size() < kSysGetCap;
  });
  if (!resp.ok()) return resp.error();
  // Outer blanks go before the quotes, so blanks inside the quotes stay. t only points into the
  // local body, hence the copy on return.
  std::string_view t = net::TrimSpace(body);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

// State is copied under mu, the rows are made with mu released because the probes wait on the
// network, and mu is taken again to store the finished list.
std::vector<ipc::CheckItem> Daemon::check(const std::string& window) {
  CheckInput in;
  {
    net::MutexLock lk(mu);
    in.eng = run.core;
    in.st = state;
    in.err = lastErr;
    in.pickID = run.pick;
    in.autoPick = pickAuto;
    in.bypass = run.routes.size();
    in.s = settings;
    in.stored = sec.Profiles.size();
    in.updated = sec.Updated;
    in.v6 = run.ipv6;
    in.guardAsk = run.dnsGuardAsked;
    in.guardFail = run.dnsGuardErr;
    in.measured = cache.pings;
    in.measuredAt = cache.pingAt;
  }

  Rows out;
  const std::string ver = version();
  add(out, "Служба", "работает, версия " + ver, true);
  windowRow(out, window, ver);
  subscriptionRow(out, in);
  tunnelRow(out, in);
  if (in.st == State::On) {
    add(out, "Сейчас", profileName(in.pickID) + ", " + (in.autoPick ? "выбрал «Авто»" : "выбран вручную"), true);
  }
  if (in.eng) engineRows(out, *in.eng, life, timings.checkStep, endpoints, http->options().extraCAFile);
  valveRow(out, in, network);
  if (in.eng) add(out, "IPv6", in.v6 ? "идёт в туннель" : "нет в системе или выключен, закрыт", true);
  // With the setting off there is no guard row at all, even if the running connect asked for a
  // guard.
  if (in.s.DNSGuard) guardRow(out, in, network);
  profilesRow(out, in);
  warningRows(out, warnings());

  {
    net::MutexLock lk(mu);
    cache.checkRes = out;
    cache.checkAt = Clock::now();
  }
  return out;
}

}  // namespace tervik::service
