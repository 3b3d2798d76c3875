#include "client/service/daemon.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "client/core/json.h"
#include "client/core/subscription.h"
#include "client/net/task.h"
#include "client/net/text.h"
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

}  // namespace

Daemon::Daemon(Deps d)
    : store(d.store),
      log(d.log ? *d.log : net::Log()),
      exeDir(d.exeDir.empty() ? programDir() : d.exeDir),
      timings(d.timings),
      endpoints(d.endpoints),
      engineOptions(d.engine),
      network(d.network ? *d.network : sysnet::System()),
      lister(d.lister),
      http(std::make_unique<net::Client>(httpOptions(d))),
      life(net::Context().WithCancel()) {
  core::SetUserAgent("tervik-windows/" + version());

  // A run that did not take its tunnel down left its bypass routes in the table.
  service::state left = store.State();
  if (!left.Routes.empty()) {
    log.Printf("убираю {} маршрутов прошлого запуска", left.Routes.size());
    network.RemoveBypass(left.Routes);
    (void)store.SaveState({});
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
  std::unique_lock lk(jobsMu_);
  jobsCv_.wait(lk, [&] { return jobs_ == 0; });
}

void Daemon::safe(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Printf("сбой в {}: {}\n{}", name, e.what(), net::CurrentStack());
  } catch (...) {
    log.Printf("сбой в {}: {}\n{}", name, "неизвестное исключение", net::CurrentStack());
  }
}

void Daemon::goSafe(const std::string& name, std::function<void()> fn) {
  {
    std::lock_guard lk(jobsMu_);
    ++jobs_;
  }
  std::thread([this, name, fn = std::move(fn)] {
    safe(name, fn);
    std::lock_guard lk(jobsMu_);
    if (--jobs_ == 0) jobsCv_.notify_all();
  }).detach();
}

void Daemon::event(const std::string& word) {
  std::lock_guard lk(evMu_);
  if (events_.size() >= kEventQueue) return;
  events_.push_back(word);
  evCv_.notify_one();
}

size_t Daemon::pendingEvents() {
  std::lock_guard lk(evMu_);
  return events_.size();
}

void Daemon::setState(const std::string& st, const std::string& msg) {
  std::lock_guard lk(mu);
  if (st != state) since = std::chrono::system_clock::now();
  state = st;
  lastErr = msg;
}

void Daemon::saveSession() {
  core::Session s;
  {
    std::lock_guard lk(mu);
    session.Want = want;
    session.Running = core != nullptr;
    s = session;
  }
  if (net::Error e = store.SaveSession(s); !e.ok()) log.Printf("session.json: {}", e.text());
}

bool Daemon::tunnelChanged(const core::Settings& oldS, const core::Settings& newS) {
  core::Settings a = oldS, b = newS;
  a.AutoConnect = b.AutoConnect = false;
  a.AutoUpdate = b.AutoUpdate = false;
  return core::SettingsJSON(a) != core::SettingsJSON(b);
}

Moment Daemon::lastPing() {
  std::lock_guard lk(mu);
  return pingAt;
}

void Daemon::handleEvent(const std::string& word) {
  auto wanted = [&] {
    std::lock_guard lk(mu);
    return want;
  };
  if (word == "network") {
    if (!wanted()) return;
    log.Printf("{}: переподключаюсь", "сеть сменилась");
    (void)connect();
  } else if (word == "resume") {
    if (!wanted()) return;
    log.Printf("{}: переподключаюсь", "после сна");
    // The network needs a moment after a wake-up; a stop during the wait skips the connect.
    if (!life.sleep(timings.resumeDelay)) return;
    (void)connect();
  } else if (word == "suspend") {
    log.Print("сон: снимаю туннель");
    {
      std::lock_guard w(work);
      teardown();
      setState(kOff, "");
    }
    saveSession();
  } else if (word == "rebuild") {
    if (!wanted()) return;
    log.Print("пересобираю туннель, в «Авто» на следующем профиле");
    (void)connect();
  }
}

void Daemon::Run(const net::Context& ctx) {
  // Leaving the loop also ends the jobs' downloads.
  net::OnDone stopJobs(ctx, [this] { life.cancel(); });
  net::OnDone wake(ctx, [this] {
    std::lock_guard lk(evMu_);
    stopping_ = true;
    evCv_.notify_all();
  });

  sysnet::StopFn stopWatch;
  auto watch = network.Watch(sysnet::kOwnAdapter, [this] { event("network"); });
  if (watch.ok()) {
    stopWatch = *watch;
  } else {
    log.Printf("не слежу за сетью: {}", watch.error().text());
  }

  // The updater leaves this marker when it installs while the tunnel is wanted.
  std::string marker = store.path("update/resume");
  bool resumeMarker = ::unlink(marker.c_str()) == 0;

  bool wasWanted, running, autoConnect, haveProfiles;
  int64_t fails;
  {
    std::lock_guard lk(mu);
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
      std::lock_guard lk(mu);
      want = true;
    }
    safe("connect", [this] { (void)connect(); });
  } else if (fails >= 2) {
    log.Printf("туннель {} раз подряд не заработал: при старте не подключаюсь", fails);
  }
  saveSession();
  tell("start", "");

  goSafe("valve", [this] { refreshValve(false); });
  goSafe("sub", [this] { refreshSub(); });

  TimePoint lastHealth = Clock::now();
  TimePoint nextTick = Clock::now() + timings.tick;
  for (;;) {
    std::string word;
    bool isTick = false;
    {
      std::unique_lock lk(evMu_);
      evCv_.wait_until(lk, nextTick, [&] { return stopping_ || !events_.empty(); });
      if (stopping_) break;
      if (!events_.empty()) {
        word = std::move(events_.front());
        events_.pop_front();
      } else if (Clock::now() >= nextTick) {
        isTick = true;
      }
    }
    if (!word.empty()) {
      safe("event", [&] { handleEvent(word); });
    } else if (isTick) {
      // Ticks that a long connect made us miss are not made up for.
      nextTick += timings.tick;
      TimePoint now = Clock::now();
      if (nextTick <= now) nextTick = now + timings.tick;
      tick(lastHealth);
    }
  }

  {
    std::lock_guard w(work);
    teardown();
  }
  saveSession();
  if (stopWatch) stopWatch();
}

void Daemon::tick(TimePoint& lastHealth) {
  std::string st;
  bool wanted;
  TimePoint next;
  {
    std::lock_guard lk(mu);
    st = state;
    wanted = want;
    next = nextTry;
  }
  TimePoint now = Clock::now();

  if (wanted && st != kOn && st != kConnecting && now >= next) {
    safe("connect", [this] { (void)connect(); });
  }
  if (st == kOn && now - lastHealth >= timings.health) {
    lastHealth = now;
    safe("health", [this] { health(); });
  }
  bool exitDue = false;
  {
    std::lock_guard lk(mu);
    if (core && due(exitAt, timings.exitIP, now)) {
      exitDue = true;
      exitAt = now;
    }
  }
  if (exitDue && st == kOn) goSafe("exit ip", [this] { refreshExitIP(); });

  bool subDue, valveDue;
  {
    std::lock_guard lk(mu);
    subDue = due(lastSub, timings.sub, now);
    valveDue = due(relaysAt, timings.valve, now);
  }
  if (subDue) goSafe("sub", [this] { refreshSub(); });
  if (valveDue) goSafe("valve", [this] { refreshValve(true); });

  if (due(updateAt, timings.update, now)) {
    updateAt = now;
    goSafe("update", [this] { checkUpdate(); });
  }
  bool reportDue;
  {
    std::lock_guard lk(reportMu);
    reportDue = due(reportAt, timings.report, now);
  }
  if (reportDue) goSafe("report", [this] { flushReports(); });
}

}  // namespace tervik::service
