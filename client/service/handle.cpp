// The window's requests: one op in, one answer out, the status built after the work.
#include "client/core/subscription.h"
#include "client/net/text.h"
#include "client/service/daemon.h"
#include "client/service/version.h"

namespace tervik::service {

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += names[i];
  }
  return s;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

ipc::Response Daemon::fail(const net::Error& e) {
  ipc::Response r;
  r.OK = false;
  r.Error = core::Redact(e.text());
  r.Status = status();
  return r;
}

ipc::Response Daemon::Handle(const ipc::Request& req) {
  const std::string& op = req.Op;
  ipc::Response r;
  if (op == "status") {
    r.OK = true;
    r.Status = status();
  } else if (op == "profiles") {
    std::tie(r.Profiles, r.Groups) = profiles();
    r.OK = true;
    r.Status = status();
  } else if (op == "presets") {
    r.OK = true;
    r.Status = status();
    r.Presets = core::PresetTable();
  } else if (op == "settings") {
    r.Settings = currentSettings();
    r.OK = true;
    r.Status = status();
  } else if (op == "set_settings") {
    if (!req.Settings) return fail(net::Error::New("пустые настройки"));
    const core::Settings& in = *req.Settings;
    return applySettings([&](core::Settings& s) { s = in; });
  } else if (op == "select") {
    // The selection changes in the record in force, so a concurrent change of the rest survives.
    return applySettings([&](core::Settings& s) { s.Selected = req.ID; });
  } else if (op == "set_sub") {
    if (net::Error e = setSub(req.Sub, true); !e.ok()) return fail(e);
    log.Print("подписка добавлена");
    goSafe("ping", [this] { (void)ping(); });
    std::tie(r.Profiles, r.Groups) = profiles();
    r.OK = true;
    r.Status = status();
  } else if (op == "refresh") {
    std::string address;
    {
      net::MutexLock lk(mu);
      address = sec.Sub;
    }
    if (address.empty()) return fail(net::Error::New("нет подписки"));
    if (net::Error e = setSub(address, false); !e.ok()) return fail(e);
    r.OK = true;
    r.Status = status();
  } else if (op == "connect") {
    {
      net::MutexLock lk(mu);
      want = true;
      backoff = {};
      guard = {};
      session.Fails = 0;
    }
    // A failed attempt is not an error answer: the status carries the state and its message.
    (void)connect();
    r.OK = true;
    r.Status = status();
  } else if (op == "ping") {
    // Measures all profiles, or waits for the measurement in progress.
    if (net::Error e = ping(); !e.ok()) return fail(e);
    std::tie(r.Profiles, r.Groups) = profiles();
    r.OK = true;
    r.Status = status();
  } else if (op == "disconnect") {
    // Cancels a connect in progress rather than waiting for it.
    disconnect();
    log.Print("отключён пользователем");
    r.OK = true;
    r.Status = status();
  } else if (op == "check") {
    // The status comes first: the checklist takes seconds while the tunnel is up.
    r.Status = status();
    r.Check = check(req.Window);
    r.OK = true;
  } else if (op == "routes") {
    r.Status = status();
    r.Check = routeCheck();
    r.OK = true;
  } else if (op == "diag") {
    r.Status = status();
    r.Text = diag(req.Window);
    r.OK = true;
  } else if (op == "update_check") {
    // Only records whether a newer version is offered; installing is the user's own ask.
    if (net::Error e = checkUpdate(false); !e.ok()) return fail(e);
    r.OK = true;
    r.Status = status();
  } else if (op == "update_apply") {
    if (net::Error e = applyUpdate(); !e.ok()) return fail(e);
    r.OK = true;
    r.Status = status();
  } else {
    return fail(net::Error::New("неизвестная команда " + net::Quote(op)));
  }
  return r;
}

ipc::Status Daemon::status() {
  std::vector<std::string> warn = warnings();
  net::MutexLock lk(mu);
  ipc::Status s;
  s.State = std::string(StateWord(state));
  s.Error = lastErr;
  s.Selected = settings.Selected;
  s.Version = version();
  s.HasSub = !sec.Sub.empty();
  s.Profiles = int64_t(sec.Profiles.size());
  s.Valve = valveNets;
  s.IPv6 = ipv6;
  s.Healthy = healthy;
  s.Warnings = std::move(warn);
  if (since) s.Since = unixSeconds(*since);
  if (sec.Updated != kZeroTime) {
    s.SubUpdated =
        std::chrono::duration_cast<std::chrono::seconds>(sec.Updated.time_since_epoch()).count();
  }
  if (update) s.Update = ipc::Update{update->Version, update->Notes};
  if (state == State::On && !healthy) s.Warnings.push_back(kNoAnswerWarning);
  if (core && !pick.empty()) {
    for (const auto& p : sec.Profiles) {
      if (p.ID == pick) s.Current = ipc::Current{p.ID, p.Title, p.Proto, curPing, pickAuto};
    }
    s.ExitIP = exitIP;
  }
  return s;
}

std::vector<std::string> Daemon::warnings() {
  TimePoint now = Clock::now();
  {
    net::MutexLock lk(warnMu);
    // Refilled only after the cache has aged; the process scan is too dear for every poll. While
    // one scan runs, everyone else gets the list as it stands.
    if (warnScanning_ || (warnAt && now - *warnAt <= timings.warnings)) return warnCache;
    warnScanning_ = true;
  }
  std::vector<std::string> list;
  try {
    list = scanWarnings();
  } catch (...) {
    // A crashed scan must not leave every later status on the old list.
    net::MutexLock lk(warnMu);
    warnScanning_ = false;
    throw;
  }
  net::MutexLock lk(warnMu);
  warnCache = list;
  warnAt = now;
  warnScanning_ = false;
  return list;
}

std::vector<std::string> Daemon::scanWarnings() {
  std::vector<std::string> list;
  auto foreign = network.Foreign(sysnet::kOwnAdapter);
  if (!foreign.empty()) {
    list.push_back("Включён другой туннель: " + joined(foreign) +
                   ". Выключите его, два туннеля мешают друг другу.");
  }
  auto others = procs::OtherClients(lister);
  if (!others.empty()) {
    list.push_back("Запущен другой клиент: " + joined(others) +
                   ". Закройте его полностью, в том числе из трея.");
  }
  return list;
}

std::pair<std::vector<ipc::Profile>, std::vector<std::string>> Daemon::profiles() {
  net::MutexLock lk(mu);
  std::vector<ipc::Profile> out;
  out.reserve(sec.Profiles.size());
  for (const auto& p : sec.Profiles) {
    auto it = pings.find(p.ID);
    out.emplace_back(p, it == pings.end() ? 0 : it->second);
  }
  return {std::move(out), core::Groups(sec.Profiles)};
}

core::Settings Daemon::currentSettings() {
  net::MutexLock lk(mu);
  return settings;
}

ipc::Response Daemon::applySettings(const std::function<void(core::Settings&)>& edit) {
  core::Settings old, s;
  bool on = false;
  net::Error saved;
  persist(
      [&]() REQUIRES(mu) {
        old = settings;
        s = settings;
        edit(s);
        core::Normalize(s);
        settings = s;
        forgetRoutes();
        on = state == State::On;
        return std::optional<core::Settings>(s);
      },
      [&](const core::Settings& rec) { saved = store.SaveSettings(rec); });
  if (!saved.ok()) {
    ipc::Response r;
    r.Error = saved.text();
    r.Status = status();
    return r;
  }
  if (on && tunnelChanged(old, s)) {
    (void)connect();
  } else {
    tell("settings", "");
  }
  ipc::Response r;
  r.OK = true;
  r.Status = status();
  r.Settings = std::move(s);
  return r;
}

}  // namespace tervik::service
