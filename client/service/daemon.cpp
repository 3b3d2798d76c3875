#include "client/service/daemon.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/net/task.h"
#include "client/net/text.h"
#include "client/net/thread.h"
#include "client/service/host.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

constexpr size_t kEventQueue = 8;

net::ClientOptions httpOptions(const Deps& d) {
  net::ClientOptions o;
  o.timeout = d.timings.httpTimeout;
  o.extraCAFile = d.extraCAFile;
  return o;
}

net::ClientOptions reportOptions(const Deps& d) {
  net::ClientOptions o;
  o.extraCAFile = d.extraCAFile;
  o.maxRedirects = 0;
  return o;
}

}  // namespace

// The engine reads its geo files from the folder the service checks them in.
static engine::StartOptions withAssets(engine::StartOptions o, const std::string& exeDir) {
  if (o.assetDir.empty()) o.assetDir = exeDir;
  return o;
}

Daemon::Daemon(Deps d)
    : store(d.store),
      log(d.log ? *d.log : net::Log()),
      exeDir(d.exeDir.empty() ? programDir() : d.exeDir),
      timings(d.timings),
      endpoints(d.endpoints),
      engineOptions(withAssets(d.engine, exeDir)),
      network(d.network ? *d.network : sysnet::System()),
      lister(d.lister),
      maker(d.maker),
      http(std::make_unique<net::Client>(httpOptions(d))),
      reportHttp_(std::make_unique<net::Client>(reportOptions(d))),
      life(net::Context().WithCancel()),
      extraCAFile_(d.extraCAFile),
      localSubscriptions_(d.localSubscriptions),
      exit_(d.exit) {
  core::SetUserAgent("tervik-windows/" + version());

  // A run that did not take its tunnel down left its bypass routes in the table.
  service::state left = store.State();
  if (!left.Routes.empty()) {
    log.Printf("убираю {} маршрутов прошлого запуска", left.Routes.size());
    network.RemoveBypass(left.Routes);
  }
  // And the tunnel's own routes and rp_filter change.
  if (!left.Tunnel.empty()) {
    log.Print("убираю маршруты туннеля прошлого запуска");
    network.RemoveTunnelRoutes(left.Tunnel);
  }
  if (!left.Routes.empty() || !left.Tunnel.empty()) (void)store.SaveState({});
  // The DNS guard's table is its own record: one left by a crash goes now.
  if (net::Error e = network.RemoveDNSGuard(); !e.ok()) {
    log.Printf("защита от утечки DNS прошлого запуска не снята: {}", e.text());
    dnsGuardFor = false;  // the first teardown tries again
  }

  settings = store.Settings();
  session = store.Session();
  loadRelays();
  auto [s, err] = store.Secret();
  if (!err.ok()) log.Printf("подписка не читается: {}", err.text());
  sec = std::move(s);
}

Daemon::~Daemon() {
  life.cancel();
  {
    net::MutexLock lk(jobsMu_);
    while (jobs_ != 0) jobsCv_.wait(jobsMu_);
  }
  // A guard delete still running ends with the daemon, not after it.
  net::MutexLock w(work);
  settleDNSGuard();
}

void Daemon::safe(const std::string& name, const std::function<void()>& fn) { net::RunSafe(log, name, fn); }

void Daemon::goSafe(const std::string& name, std::function<void()> fn) {
  {
    net::MutexLock lk(jobsMu_);
    ++jobs_;
  }
  auto body = [this, name, fn = std::move(fn)] {
    safe(name, fn);
    net::MutexLock lk(jobsMu_);
    if (--jobs_ == 0) jobsCv_.notifyAll();
  };
  try {
    net::Detach(std::move(body));
  } catch (const std::system_error& e) {
    // No thread: the job is not run, and the count must not wait for it.
    log.Printf("сбой в {}: {}", name, e.what());
    net::MutexLock lk(jobsMu_);
    if (--jobs_ == 0) jobsCv_.notifyAll();
  }
}

void Daemon::event(Event e) {
  {
    net::MutexLock lk(evMu_);
    if (events_.size() >= kEventQueue) return;
    events_.push_back(e);
    evCv_.notifyOne();
  }
  // The machine is going to sleep: a connect in progress (perhaps the loop's own, which would keep
  // the loop from taking this event) ends now.
  if (e == Event::Suspend) cancelConnect();
}

void Daemon::event(std::string_view word) {
  std::optional<Event> e = ParseEvent(word);
  if (!e) {
    log.Printf("неизвестное событие {}", net::Quote(word));
    return;
  }
  event(*e);
}

size_t Daemon::pendingEvents() {
  net::MutexLock lk(evMu_);
  return events_.size();
}

void Daemon::setStateLocked(State to, const std::string& msg) {
  if (to != state) since = std::chrono::system_clock::now();
  state = to;
  lastErr = msg;
}

bool Daemon::enter(TunnelEvent ev, const std::string& msg, const std::function<void()>& first) {
  State from;
  {
    net::MutexLock lk(mu);
    from = state;
  }
  std::optional<Consequence> c = Next(from, ev);
  if (!c) {
    log.Printf("событие {} в состоянии {} отклонено", TunnelEventName(ev), StateWord(from));
    return false;
  }
  if (first) first();
  net::Duration delay{};
  {
    net::MutexLock lk(mu);
    setStateLocked(c->next, msg);
    if (c->wish == Wish::Clear) retry.want = false;
    if (c->fails == Fails::Reset) session.Fails = 0;
    if (c->fails == Fails::Grow) ++session.Fails;
    if (c->retry == Retry::Reset) retry.backoff = {};
    if (c->retry == Retry::Later) {
      retry.backoff = retry.backoff == net::Duration::zero() ? timings.backoffFirst
                                                             : std::min(retry.backoff * 2, timings.backoffMax);
      delay = retry.backoff;
      retry.nextTry = Clock::now() + delay;
    }
  }
  if (c->logged) log.Print(msg);
  if (c->retry == Retry::Later) {
    log.Printf("не подключился: {}; снова через {}", core::Redact(msg), net::DurationString(delay));
  }
  if (c->report) tell(c->report, msg);
  return true;
}

void Daemon::saveSession() {
  persistSession([&](core::Session& s) REQUIRES(mu) {
    s.Want = retry.want;
    s.Running = run.core != nullptr;
  });
}

bool Daemon::tunnelChanged(const core::Settings& oldS, const core::Settings& newS) {
  core::Settings a = oldS, b = newS;
  a.AutoConnect = b.AutoConnect = false;
  a.AutoUpdate = b.AutoUpdate = false;
  return core::SettingsJSON(a) != core::SettingsJSON(b);
}

Moment Daemon::lastPing() {
  net::MutexLock lk(mu);
  return cache.pingAt;
}

void Daemon::cancelConnect() {
  std::optional<net::CancelContext> running;
  {
    net::MutexLock lk(mu);
    ++cancelGen_;
    running.swap(connectCtx_);
  }
  // Outside mu: the context's callbacks run on this thread.
  if (running) running->cancel();
}

net::Error Daemon::connect() {
  uint64_t asked;
  {
    net::MutexLock lk(mu);
    asked = cancelGen_;
  }
  net::Error err;
  {
    net::MutexLock w(work);
    net::CancelContext own = life.WithCancel();
    net::Context ctx = own;
    bool cancelled;
    {
      net::MutexLock lk(mu);
      // A disconnect, suspend or stop that came while this connect waited for `work` ends it too.
      cancelled = cancelGen_ != asked;
      if (!cancelled) connectCtx_.emplace(std::move(own));
    }
    if (cancelled) own.cancel();
    connectTrace_.Begin();
    tracing_ = &connectTrace_;
    err = connectLocked(ctx);
    tracing_ = nullptr;
    net::MutexLock lk(mu);
    connectCtx_.reset();
  }
  saveSession();
  return err;
}

std::pair<StepTrace, StepTrace> Daemon::traces() {
  net::MutexLock w(work);
  return {connectTrace_, teardownTrace_};
}

void Daemon::disconnect() {
  {
    // At once, so that no retry begins while this waits for `work`.
    net::MutexLock lk(mu);
    retry.want = false;
  }
  cancelConnect();
  {
    net::MutexLock w(work);
    enter(TunnelEvent::Disconnect, "", [this]() REQUIRES(work) { teardown(); });
  }
  saveSession();
}

void Daemon::suspend() {
  log.Print("сон: снимаю туннель");
  cancelConnect();
  {
    net::MutexLock w(work);
    enter(TunnelEvent::Suspend, "", [this]() REQUIRES(work) { teardown(); });
  }
  saveSession();
}

void Daemon::handleEvent(Event e) {
  auto wanted = [&] {
    net::MutexLock lk(mu);
    return retry.want;
  };
  switch (ReactTo(e, wanted())) {
    case Reaction::None:
      return;
    case Reaction::Reconnect:
      if (e == Event::Rebuild) {
        log.Print("пересобираю туннель, в «Авто» на следующем профиле");
      } else {
        log.Printf("{}: переподключаюсь", "сеть сменилась");
      }
      (void)connect();
      return;
    case Reaction::ReconnectAfterPause:
      log.Printf("{}: переподключаюсь", "после сна");
      // The network needs a moment after a wake-up; a stop or a "disconnect" during the wait skips
      // the connect.
      if (!life.sleep(timings.resumeDelay) || !wanted()) return;
      (void)connect();
      return;
    case Reaction::TakeDown:
      suspend();
      return;
  }
}

void Daemon::Run(const net::Context& ctx) {
  // Leaving the loop also ends the jobs' downloads and a connect in progress.
  net::OnDone stopJobs(ctx, [this] { life.cancel(); });
  net::OnDone wake(ctx, [this] {
    net::MutexLock lk(evMu_);
    stopping_ = true;
    evCv_.notifyAll();
  });

  sysnet::StopFn stopWatch;
  auto watch = network.Watch(sysnet::kOwnAdapter, [this] { event(Event::Network); });
  if (watch.ok()) {
    stopWatch = *watch;
  } else {
    log.Printf("не слежу за сетью: {}", watch.error().text());
  }

  connectAtStart();
  saveSession();
  tell("start", "");

  goSafe("valve", [this] { refreshValve(false); });
  goSafe("sub", [this] { refreshSub(); });

  TimePoint lastHealth = Clock::now();
  TimePoint nextTick = Clock::now() + timings.tick;
  for (;;) {
    std::optional<Event> ev;
    if (!nextInput(nextTick, ev)) break;
    if (ev) {
      safe("event", [&] { handleEvent(*ev); });
      continue;
    }
    // Ticks that a long connect made us miss are not made up for.
    nextTick += timings.tick;
    TimePoint now = Clock::now();
    if (nextTick <= now) nextTick = now + timings.tick;
    tick(lastHealth);
  }

  // The stop: a connect in progress (on a job's task) ends first, then the tunnel comes down.
  cancelConnect();
  {
    net::MutexLock w(work);
    teardown();
    // The service may end right after the stop: no guard outlives it.
    settleDNSGuard();
  }
  saveSession();
  if (stopWatch) stopWatch();
}

void Daemon::connectAtStart() {
  // The updater leaves this marker when it installs while the tunnel is wanted.
  std::string marker = store.path("update/resume");
  bool resumeMarker = ::unlink(marker.c_str()) == 0;

  bool wasWanted, running, autoConnect, haveProfiles;
  int64_t fails;
  {
    net::MutexLock lk(mu);
    wasWanted = session.Want;
    running = session.Running;
    fails = session.Fails;
    autoConnect = settings.AutoConnect;
    haveProfiles = !sec.Profiles.empty();
  }
  bool autoStart = autoConnect && wasWanted && fails < 2;
  if (running) {
    log.Print("прошлый запуск не снял туннель (сбой или выключение питания): не подключаюсь сам");
  } else if (!haveProfiles) {
    // Nothing to connect to.
  } else if (autoStart || (resumeMarker && wasWanted && fails < 2)) {
    {
      net::MutexLock lk(mu);
      retry.want = true;
    }
    safe("connect", [this] { (void)connect(); });
  } else if (fails >= 2) {
    log.Printf("туннель {} раз подряд не заработал: при старте не подключаюсь", fails);
  }
}

bool Daemon::nextInput(TimePoint nextTick, std::optional<Event>& ev) {
  net::MutexLock lk(evMu_);
  while (!stopping_ && events_.empty() && Clock::now() < nextTick) {
    evCv_.waitUntil(evMu_, nextTick);
  }
  if (stopping_) return false;
  if (!events_.empty()) {
    ev = events_.front();
    events_.pop_front();
  }
  return true;
}

void Daemon::tick(TimePoint& lastHealth) {
  State st;
  bool wanted;
  TimePoint next;
  {
    net::MutexLock lk(mu);
    st = state;
    wanted = retry.want;
    next = retry.nextTry;
  }
  TimePoint now = Clock::now();

  if (RetryDue(st, wanted, now, next)) {
    safe("connect", [this] { (void)connect(); });
  }
  if (Watched(st) && now - lastHealth >= timings.health) {
    lastHealth = now;
    safe("health", [this] { health(); });
  }
  bool exitDue = false;
  {
    net::MutexLock lk(mu);
    if (run.core && due(run.exitAt, timings.exitIP, now)) {
      exitDue = true;
      run.exitAt = now;
    }
  }
  if (exitDue && st == State::On) goSafe("exit ip", [this] { refreshExitIP(); });

  bool subDue, valveDue;
  {
    net::MutexLock lk(mu);
    subDue = due(lastSub, timings.sub, now);
    valveDue = due(cache.relaysAt, timings.valve, now);
  }
  if (subDue) goSafe("sub", [this] { refreshSub(); });
  if (valveDue) goSafe("valve", [this] { refreshValve(true); });

  if (due(updateAt, timings.update, now)) {
    updateAt = now;
    goSafe("update", [this] { (void)checkUpdate(true); });
  }
  bool reportDue;
  {
    net::MutexLock lk(reportMu);
    reportDue = due(reportAt, timings.report, now);
  }
  if (reportDue) goSafe("report", [this] { flushReports(false); });
}

}  // namespace tervik::service
