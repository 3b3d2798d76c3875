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
    return applySettings(*req.Settings);
  } else if (op == "select") {
    core::Settings s = currentSettings();
    s.Selected = req.ID;
    return applySettings(std::move(s));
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
      std::lock_guard lk(mu);
      address = sec.Sub;
    }
    if (address.empty()) return fail(net::Error::New("нет подписки"));
    if (net::Error e = setSub(address, false); !e.ok()) return fail(e);
    r.OK = true;
    r.Status = status();
  } else if (op == "connect") {
    {
      std::lock_guard lk(mu);
      want = true;
      backoff = {};
      session.Fails = 0;
    }
    // A failed attempt is not an error answer: the status carries the state and its message.
    (void)connect();
    r.OK = true;
    r.Status = status();
  } else if (op == "disconnect") {
    {
      std::lock_guard lk(mu);
      want = false;
    }
    {
      std::lock_guard w(work);
      teardown();
      setState(kOff, "");
    }
    saveSession();
    log.Print("отключён пользователем");
    tell("off", "");
    r.OK = true;
    r.Status = status();
  } else {
    return fail(net::Error::New("неизвестная команда " + net::Quote(op)));
  }
  return r;
}

ipc::Status Daemon::status() {
  std::vector<std::string> warn = warnings();
  std::lock_guard lk(mu);
  ipc::Status s;
  s.State = state;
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
  if (state == kOn && !healthy) s.Warnings.push_back(kNoAnswerWarning);
  if (core && !pick.empty()) {
    for (const auto& p : sec.Profiles) {
      if (p.ID == pick) s.Current = ipc::Current{p.ID, p.Title, p.Proto, curPing, pickAuto};
    }
    s.ExitIP = exitIP;
  }
  return s;
}

std::vector<std::string> Daemon::warnings() {
  std::lock_guard lk(warnMu);
  TimePoint now = Clock::now();
  // Refilled only after the cache has aged; the process scan is too dear for every poll.
  if (!warnAt || now - *warnAt > timings.warnings) {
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
    warnCache = std::move(list);
    warnAt = now;
  }
  return warnCache;
}

std::pair<std::vector<ipc::Profile>, std::vector<std::string>> Daemon::profiles() {
  std::lock_guard lk(mu);
  std::vector<ipc::Profile> out;
  out.reserve(sec.Profiles.size());
  for (const auto& p : sec.Profiles) {
    auto it = pings.find(p.ID);
    out.emplace_back(p, it == pings.end() ? 0 : it->second);
  }
  return {std::move(out), core::Groups(sec.Profiles)};
}

core::Settings Daemon::currentSettings() {
  std::lock_guard lk(mu);
  return settings;
}

ipc::Response Daemon::applySettings(core::Settings s) {
  core::Normalize(s);
  core::Settings old;
  bool on;
  {
    std::lock_guard lk(mu);
    old = settings;
    settings = s;
    routesOut.clear();
    ++routesGen;
    on = state == kOn;
  }
  if (net::Error e = store.SaveSettings(s); !e.ok()) {
    ipc::Response r;
    r.Error = e.text();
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
