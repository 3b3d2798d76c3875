// Bringing the tunnel up and taking it down: the connect's steps, one candidate's start and
// verification, the bounded engine close, the teardown and the fall-back to the direct internet.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "client/core/choice.h"
#include "client/core/subscription.h"
#include "client/core/valve.h"
#include "client/engine/tunprobe.h"
#include "client/net/text.h"
#include "client/net/thread.h"
#include "client/service/daemon.h"

namespace tervik::service {

namespace {

// A candidate's verification failed; wrapped with the reason.
const net::Error& errNoTraffic() {
  static const net::Error e = net::Error::New("через профиль ничего не идёт");
  return e;
}

// A connect that ended on the direct internet: no retry follows.
const net::Error& errWentDirect() {
  static const net::Error e = net::Error::New("туннель снят");
  return e;
}

// A connect that cannot succeed however often it is tried: the engine refused the configuration, or
// the selected profile is one it would refuse. The state shows why; no retry follows.
const net::Error& errRefused() {
  static const net::Error e = net::Error::New("настройка не годится для ядра");
  return e;
}

constexpr const char* kWentDirect = "Туннель не заработал, вернул прямой интернет: ";

// The message of a failed step: the reason, with the redacted cause when there is one.
std::string failText(const std::string& reason, const net::Error& cause = {}) {
  if (cause.ok()) return reason;
  return reason + ": " + core::Redact(cause.text());
}

}  // namespace

net::Error Daemon::connectLocked(const net::Context& ctx) {
  // Cancelled before it began (it waited for `work` behind its canceller): nothing to do.
  if (ctx.done()) return ctx.err();
  enter(TunnelEvent::Connect, "");
  mark(Step::StateWritten);
  bool keepDNSGuard;
  {
    net::MutexLock lk(mu);
    keepDNSGuard = settings.DNSGuard;
  }
  // A guard in place stays through a reconnect: programs' DNS never reaches the physical link
  // between the old engine and the new one.
  teardown(keepDNSGuard);
  net::Error e = stepsForTest_ ? stepsForTest_(ctx) : connectSteps(ctx);
  if (e.ok()) return e;
  if (ctx.done()) {
    // Cancelled: what the steps put in place goes; the canceller sets the state.
    teardown();
    return ctx.err();
  }
  // The fall-back to the direct internet has moved the state itself.
  if (e.Is(errWentDirect())) return e;
  // No tunnel came up: a guard kept for it would leave programs without DNS until the retry.
  enter(e.Is(errRefused()) ? TunnelEvent::Refused : TunnelEvent::StepFailed, e.text(),
        [this]() REQUIRES(work) { dropDNSGuard(); });
  return e;
}

// What a connect works from, copied once at its start.
struct Daemon::ConnectPlan {
  std::vector<core::Profile> profiles;
  core::Settings settings;
  sysnet::Route via;
  std::vector<std::string> valveCIDRs;
  core::BuildInput in;
  // The candidates were chosen by «Авто».
  bool isAuto = false;
};

net::Error Daemon::connectSteps(const net::Context& ctx) {
  net::Result<ConnectPlan> plan = prepareConnect(ctx);
  if (!plan.ok()) return plan.error();
  net::Result<std::vector<std::string>> cands = connectCandidates(ctx, *plan);
  if (!cands.ok()) return cands.error();
  mark(Step::Candidates);
  if (plan->settings.DNSGuard) {
    // In place before any engine starts and through every candidate, so none of the programs'
    // queries leaks while the tunnel comes up. A guard kept from the tunnel before is the same
    // table when it lets the same IPv6 through: writing it again would only make the kernel wait
    // for readers of the old rules.
    settleDNSGuard();
    {
      net::MutexLock lk(mu);
      run.dnsGuardErr.clear();
      run.dnsGuardAsked = true;
    }
    // Written while the first engine's configuration is; that engine's start waits for it.
    if (dnsGuardFor != plan->in.IPv6) startDNSGuardInstall(plan->in.IPv6);
    mark(Step::Guard);
  }
  net::Error e = tryCandidates(ctx, *plan, *cands);
  // A start that never reached its engine leaves the install to be waited for here.
  if (std::string guardFail = finishDNSGuardInstall(); !guardFail.empty()) {
    net::MutexLock lk(mu);
    run.dnsGuardErr = guardFail;
  }
  return e;
}

net::Result<Daemon::ConnectPlan> Daemon::prepareConnect(const net::Context& ctx) {
  ConnectPlan plan;
  std::vector<std::string> relayList;
  {
    net::MutexLock lk(mu);
    plan.profiles = sec.Profiles;
    plan.settings = settings;
    relayList = cache.relays;
  }
  if (plan.profiles.empty()) return net::Error::New(failText("нет подписки"));

  auto via = network.DefaultRoute(sysnet::kOwnAdapter);
  if (!via.ok()) return net::Error::New(failText("нет сети"));
  plan.via = *via;
  bool v6 = network.IPv6Usable(sysnet::kOwnAdapter);
  mark(Step::Prepare);

  if (plan.settings.ValveDirect) {
    plan.valveCIDRs = core::PrefixStrings(core::ValveNets(relayList));
    if (!plan.valveCIDRs.empty()) addValveRoutes(plan.via, plan.valveCIDRs);
    mark(Step::ValveRoutes);
  }
  if (ctx.done()) return ctx.err();

  core::BuildInput& in = plan.in;
  in.Profiles = plan.profiles;
  in.Settings = plan.settings;
  in.TUN = true;
  in.IPv6 = v6;
  in.EngineRoutes = sysnet::kEngineRoutes;
  if (net::Error geo = engine::CheckGeoFiles(engineOptions.assetDir); geo.ok()) {
    in.Geo = true;
  } else if (plan.settings.RuDirect && plan.settings.Mode != "only") {
    log.Printf("российские сайты пойдут через VPN: {}", geo.text());
  }
  in.ValveCIDRs = plan.valveCIDRs;
  in.LogPath = store.path("logs/engine.log");
  in.DirectDNS = endpoints.directDNS;
  mark(Step::Prepare);
  return plan;
}

void Daemon::addValveRoutes(const sysnet::Route& via, const std::vector<std::string>& cidrs) {
  // Write-ahead: state.json lists every route before it may exist, so a crash leaves nothing
  // the next start does not know of.
  sysnet::AddResult got = network.AddBypass(
      via,
      [this](const std::vector<sysnet::Added>& list) {
        service::state st;
        st.Routes = list;
        return store.SaveState(st);
      },
      cidrs);
  {
    net::MutexLock lk(mu);
    run.routes = got.added;
  }
  if (!got.err.ok()) log.Printf("маршруты Valve: {}", got.err.text());
}

net::Result<std::vector<std::string>> Daemon::connectCandidates(const net::Context& ctx, ConnectPlan& plan) {
  const std::vector<core::Profile>& profiles = plan.profiles;
  const std::string& chosen = plan.settings.Selected;
  auto selected =
      std::find_if(profiles.begin(), profiles.end(), [&](const core::Profile& p) { return p.ID == chosen; });
  plan.isAuto = selected == profiles.end();
  if (!plan.isAuto && !selected->Unusable.empty()) {
    teardown();
    return net::Error::WrapText("профиль нельзя использовать: " + core::Redact(selected->Unusable), errRefused());
  }
  std::vector<std::string> cands;
  if (plan.isAuto) {
    if (!lastPing()) {
      log.Print("замеряю профили перед выбором");
      if (net::Error e = ping(); !e.ok()) log.Printf("замер: {}", core::Redact(e.text()));
      if (ctx.done()) return ctx.err();
    }
    net::MutexLock lk(mu);
    cands = core::Candidates(profiles, cache.pings, sick, Clock::now());
    if (cands.size() > 3) cands.resize(3);
  } else {
    cands = {chosen};
  }
  if (cands.empty()) {
    teardown();
    bool refusedAll = std::any_of(profiles.begin(), profiles.end(), [](const core::Profile& p) { return !p.Exit; });
    if (refusedAll) return net::Error::WrapText("нет профилей, которые примет ядро", errRefused());
    return net::Error::New(failText("нет профилей машин"));
  }
  return cands;
}

net::Error Daemon::tryCandidates(const net::Context& ctx, ConnectPlan& plan, const std::vector<std::string>& cands) {
  net::Error last;
  for (size_t i = 0; i < cands.size(); ++i) {
    const std::string& id = cands[i];
    plan.in.Pick = id;
    net::Error err = startOne(ctx, plan.via, i == 0 ? timings.candidateFirst : timings.candidateNext, plan.in);
    // A cancelled verification says nothing about the profile.
    if (ctx.done()) return ctx.err();
    if (err.ok()) {
      connected(id, plan);
      return {};
    }
    if (err.Is(engine::ErrRefused())) {
      teardown();
      return net::Error::WrapText(failText("ядро отвергло настройку", err), errRefused());
    }
    if (!err.Is(errNoTraffic())) {
      teardown();
      return net::Error::New(failText("ядро не запустилось", err));
    }
    markSick(id, err);
    last = err;
  }
  failOpen(TunnelEvent::WentDirect, kWentDirect + core::Redact(last.text()));
  return errWentDirect();
}

void Daemon::connected(const std::string& id, const ConnectPlan& plan) {
  bool withV6;
  {
    net::MutexLock lk(mu);
    run.healthy = true;
    run.pick = id;
    pickAuto = plan.isAuto;
    auto p = cache.pings.find(id);
    run.curPing = p == cache.pings.end() ? 0 : p->second;
    run.exitIP.clear();
    run.exitAt.reset();
    forgetRoutes();
    withV6 = run.ipv6;
  }
  enter(TunnelEvent::Connected, "");
  log.Printf("подключён: {}, через {}, IPv6 {}, Valve мимо: {} сетей", profileName(id), plan.via.Alias,
             withV6 ? "true" : "false", plan.valveCIDRs.size());
  goSafe("exit ip", [this] { refreshExitIP(); });
  mark(Step::StateWritten);
}

// The engine runs under the group the guard lets through.
static_assert(engine::kEngineGroup == sysnet::kEngineGroup);

std::string Daemon::installDNSGuard(bool v6) {
  startDNSGuardInstall(v6);
  return finishDNSGuardInstall();
}

void Daemon::startDNSGuardInstall(bool v6) {
  settleDNSGuard();
  // Windows lets the engine's own program through by its path; Linux by the group it runs under.
  std::string engine = engineOptions.launcher.empty() ? std::string() : engineOptions.launcher.front();
  sysnet::GuardSpec rules{std::string(sysnet::kOwnAdapter), v6, engineOptions.group, engine};
  sysnet::Network& net = network;
  guardInstallV6_ = v6;
  try {
    guardInstall_ = std::async(std::launch::async, [&net, rules] { return net.InstallDNSGuard(rules); }).share();
  } catch (const std::system_error&) {
    std::promise<net::Error> now;
    now.set_value(network.InstallDNSGuard(rules));
    guardInstall_ = now.get_future().share();
  }
}

std::string Daemon::finishDNSGuardInstall() {
  if (!guardInstall_.valid()) return {};
  net::Error e = guardInstall_.get();
  guardInstall_ = {};
  if (e.ok()) {
    dnsGuardFor = guardInstallV6_;
    return {};
  }
  // A refused install leaves no table.
  dnsGuardFor.reset();
  // The tunnel still works without it; the checklist tells the user.
  log.Printf("защита от утечки DNS не включена: {}", e.text());
  return e.text();
}

void Daemon::dropDNSGuard() {
  settleDNSGuard();
  if (!dnsGuardFor) return;
  // Deleting the table makes the kernel wait for readers of the old rules (tens of milliseconds),
  // so it runs beside the daemon rather than in the teardown. Until it ends the guard only holds
  // programs' DNS back; its table is its own record, which the next start removes after a crash;
  // and every later use of the guard (a connect, the stop) waits for it first, so it never takes
  // a newer guard away.
  sysnet::Network& net = network;
  try {
    guardRemoval_ = std::async(std::launch::async, [&net] { return net.RemoveDNSGuard(); });
  } catch (const std::system_error&) {
    std::promise<net::Error> now;
    now.set_value(network.RemoveDNSGuard());
    guardRemoval_ = now.get_future();
  }
}

void Daemon::settleDNSGuard() {
  (void)finishDNSGuardInstall();
  if (!guardRemoval_.valid()) return;
  if (net::Error e = guardRemoval_.get(); !e.ok()) {
    // Still ours to remove: the next teardown tries again.
    log.Printf("защита от утечки DNS не снята: {}", e.text());
    return;
  }
  dnsGuardFor.reset();
}

net::Error Daemon::startOne(const net::Context& ctx, const sysnet::Route& via, net::Duration limit,
                            core::BuildInput in) {
  stopCore();
  mark(Step::EngineStop);
  if (engineOptions.launcher.empty()) {
    return net::Error::New("не найдена программа ядра xray: искал в " + exeDir + " и в каталогах PATH");
  }

  persistSession([&](core::Session& s) REQUIRES(mu) { s.Running = true; });
  mark(Step::Session);

  // The configuration carries dial inbounds for every profile and for "direct", so measurements
  // and the checks can dial any of them through this engine. A guard being installed is in place
  // before the engine runs.
  engine::StartOptions options = engineOptions;
  if (guardInstall_.valid()) options.beforeSpawn = [job = guardInstall_] { job.wait(); };
  auto started = engine::Core::Start(ctx, in, options);
  markStart(started);
  if (guardInstall_.valid()) {
    std::string guardFail = finishDNSGuardInstall();
    {
      net::MutexLock lk(mu);
      run.dnsGuardErr = guardFail;
    }
    mark(Step::Guard);
  }
  if (!started.ok() && in.IPv6 && !ctx.done()) {
    log.Printf("с IPv6 ядро не встало ({}), пробую без него", core::Redact(started.error().text()));
    in.IPv6 = false;
    started = engine::Core::Start(ctx, in, engineOptions);
    markStart(started);
  }
  if (!started.ok()) return started.error();

  {
    net::MutexLock lk(mu);
    run.core = started->core;
    run.built = std::move(started->built);
    run.route = via;
    run.ipv6 = in.IPv6;
    run.valveNets = static_cast<int>(run.routes.size());
  }
  // The engine's device is up now; without these routes a default route at any metric would win.
  if (net::Error e = addTunnelRoutes(ctx, via, in.IPv6); !e.ok()) {
    stopCore();
    mark(Step::EngineStop);
    return e;
  }

  // The engine came up without IPv6: the guard follows what runs, before the adapter is let through
  // (on Windows a new guard is a new set of filters).
  if (dnsGuardFor && *dnsGuardFor != in.IPv6) {
    std::string guardFail = installDNSGuard(in.IPv6);
    net::MutexLock lk(mu);
    run.dnsGuardErr = guardFail;
  }
  // The new engine's adapter is a new one: the guard lets DNS through it only once told.
  if (dnsGuardFor) {
    if (net::Error e = network.DNSGuardTunnelUp(); !e.ok()) {
      log.Printf("защита от утечки DNS не пропускает туннель: {}", e.text());
    }
    mark(Step::GuardTunnel);
  }

  net::CancelContext bounded = ctx.WithTimeout(limit);
  net::Error err = verify(bounded);
  mark(Step::Probe);
  if (err.ok()) return {};
  stopCore();
  mark(Step::EngineStop);
  return net::Error::WrapText(errNoTraffic().text() + ": " + core::Redact(err.text()), errNoTraffic());
}

namespace {

// Whether the machine's routes take an ordinary socket's traffic to `ip` into the tunnel's device.
net::Error RoutedIntoTunnel(sysnet::Network& network, const std::string& ip) {
  net::Result<std::string> via = network.RouteFor(ip);
  if (!via.ok()) return via.error();
  if (net::ToLower(*via) == net::ToLower(sysnet::kOwnAdapter)) return {};
  return net::Error::New(fmt::format("трафик идёт мимо туннеля: маршрут к {} ведёт через {}", ip, net::Quote(*via)));
}

}  // namespace

net::Error Daemon::verify(const net::Context& ctx) {
  auto intoTunnel = [this](const std::string& ip) { return RoutedIntoTunnel(network, ip); };
  net::Error last;
  for (;;) {
    net::CancelContext one = ctx.WithTimeout(timings.probe);
    net::Error err = engine::probe(one, endpoints, extraCAFile_);
    // The engine answers; now the path every program takes must lead into it, or "on" would be
    // claimed while the traffic goes around the tunnel.
    if (err.ok()) err = engine::probeSystem(one, endpoints, intoTunnel, extraCAFile_);
    if (err.ok()) return {};
    // A probe cut short by the end of the whole wait says less than the one before it.
    if (ctx.done() && !last.ok()) return last;
    last = err;
    if (!ctx.sleep(timings.probeGap)) return last;
  }
}

void Daemon::stopCore() {
  std::shared_ptr<engine::Core> running;
  std::vector<sysnet::Added> added;
  sysnet::TunnelRecord tun;
  {
    net::MutexLock lk(mu);
    running = std::move(run.core);
    run.core.reset();
    run.healthy = false;
    // Copies: they stay for the next candidate, unless a hung engine ends the process.
    added = run.routes;
    tun = run.tunnel;
  }
  if (running) closeCore(running, added, tun);
}

void Daemon::closeCore(const std::shared_ptr<engine::Core>& c, const std::vector<sysnet::Added>& added,
                       const sysnet::TunnelRecord& tunnelAdded) {
  // The close runs on a task of its own so that the wait can be bounded; left behind, that task
  // ends by itself and touches nothing of the daemon.
  auto closed = std::make_shared<std::promise<net::Error>>();
  std::future<net::Error> result = closed->get_future();
  net::Detach([c, closed] { closed->set_value(c->Close()); });
  if (result.wait_for(timings.closeCore) == std::future_status::ready) {
    if (net::Error e = result.get(); !e.ok()) log.Printf("ядро закрылось с ошибкой: {}", e.text());
    return;
  }
  log.Printf("ядро не закрылось за {}: перезапускаю службу, чтобы снять туннель",
             net::DurationString(timings.closeCore));
  // Ending the process removes the adapter; the routes and the records are ours to put right first,
  // and the session keeps the next start from connecting by itself.
  if (!added.empty()) network.RemoveBypass(added);
  if (!tunnelAdded.empty()) network.RemoveTunnelRoutes(tunnelAdded);
  if (net::Error e = network.RemoveDNSGuard(); !e.ok()) {
    log.Printf("защита от утечки DNS не снята: {}", e.text());
  }
  if (net::Error e = store.SaveState({}); !e.ok()) log.Printf("state.json: {}", e.text());
  persistSession([&](core::Session& s) REQUIRES(mu) {
    s.Want = false;
    s.Running = true;
  });
  if (exit_) {
    exit_(3);
  } else {
    ::_exit(3);
  }
}

void Daemon::teardown(bool keepGuard) {
  // Inside a connect its steps go to the connect's trace; otherwise to a trace of its own.
  const bool own = tracing_ == nullptr;
  if (own) {
    teardownTrace_.Begin();
    tracing_ = &teardownTrace_;
  }
  std::shared_ptr<engine::Core> running;
  std::vector<sysnet::Added> added;
  sysnet::TunnelRecord tun;
  {
    net::MutexLock lk(mu);
    running = std::move(run.core);
    run.core.reset();
    run.built = {};
    added = std::move(run.routes);
    run.routes.clear();
    tun = std::move(run.tunnel);
    run.tunnel = {};
    run.valveNets = 0;
    run.ipv6 = false;
    run.dnsGuardErr.clear();
    run.dnsGuardAsked = false;
    run.healthy = false;
    run.pick.clear();
    run.curPing = 0;
    run.exitIP.clear();
    forgetRoutes();
  }
  if (running) closeCore(running, added, tun);
  mark(Step::EngineClose);
  if (!added.empty()) network.RemoveBypass(added);
  if (!tun.empty()) network.RemoveTunnelRoutes(tun);
  mark(Step::RoutesRemoved);
  // Only once the engine is gone: until then the guard keeps programs' DNS off the physical link.
  if (!keepGuard) dropDNSGuard();
  mark(Step::GuardRemoved);
  if (net::Error e = store.SaveState({}); !e.ok()) log.Printf("state.json: {}", e.text());
  persistSession([&](core::Session& s) REQUIRES(mu) { s.Running = false; });
  mark(Step::RecordsWritten);
  if (own) tracing_ = nullptr;
}

void Daemon::failOpen(TunnelEvent why, const std::string& msg) {
  enter(why, msg, [this]() REQUIRES(work) { teardown(); });
}

}  // namespace tervik::service
