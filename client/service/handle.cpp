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

// Fractions of a second are dropped: 1.9 s after the epoch gives 1.
int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The text is redacted because an error can quote the subscription address with its token.
// status() takes mu, so the caller must not hold it.
ipc::Response Daemon::fail(const net::Error& e) {
  ipc::Response r;
  r.OK = false;
  r.Error = core::Redact(e.text());
  r.Status = status();
  return r;
}

ipc::Response Daemon::ok(ipc::Response r) {
  r.OK = true;
  r.Status = status();
  return r;
}

// Every op the window may send, listed once: its handler and the locks it takes beside the short
// copies under mu. Only the ops with kWork wait behind a connect in progress. A table, one row per
// op, hence its length.
const std::vector<Daemon::Op>& Daemon::ops() {  // NOLINT(readability-function-size)
  using R = const ipc::Request&;
  static const std::vector<Op> table = {
      {"status", kMu, [](Daemon& d, R) { return d.ok({}); }},
      {"profiles", kMu,
       [](Daemon& d, R) {
         ipc::Response r;
         std::tie(r.Profiles, r.Groups) = d.profiles();
         return d.ok(std::move(r));
       }},
      {"presets", kMu,
       [](Daemon& d, R) {
         ipc::Response r;
         r.Presets = core::PresetTable();
         return d.ok(std::move(r));
       }},
      {"settings", kMu,
       [](Daemon& d, R) {
         ipc::Response r;
         r.Settings = d.currentSettings();
         return d.ok(std::move(r));
       }},
      {"set_settings", kMu | kSave | kWork,
       [](Daemon& d, R req) {
         if (!req.Settings) return d.fail(net::Error::New("пустые настройки"));
         const core::Settings& in = *req.Settings;
         return d.applySettings([&](core::Settings& s) { s = in; });
       }},
      // The selection changes in the record in force, so a concurrent change of the rest survives.
      {"select", kMu | kSave | kWork,
       [](Daemon& d, R req) { return d.applySettings([&](core::Settings& s) { s.Selected = req.ID; }); }},
      {"set_sub", kMu | kSave,
       [](Daemon& d, R req) {
         if (net::Error e = d.setSub(req.Sub, true); !e.ok()) return d.fail(e);
         d.log.Print("подписка добавлена");
         d.goSafe("ping", [&d] { (void)d.ping(); });
         ipc::Response r;
         std::tie(r.Profiles, r.Groups) = d.profiles();
         return d.ok(std::move(r));
       }},
      {"refresh", kMu | kSave,
       [](Daemon& d, R) {
         std::string address;
         {
           net::MutexLock lk(d.mu);
           address = d.sec.Sub;
         }
         if (address.empty()) return d.fail(net::Error::New("нет подписки"));
         if (net::Error e = d.setSub(address, false); !e.ok()) return d.fail(e);
         return d.ok({});
       }},
      {"connect", kMu | kSave | kWork,
       [](Daemon& d, R) {
         {
           net::MutexLock lk(d.mu);
           d.retry.want = true;
           d.retry.backoff = {};
           d.guard = {};
           d.session.Fails = 0;
         }
         // A failed attempt is not an error answer: the status carries the state and its message.
         (void)d.connect();
         return d.ok({});
       }},
      // Measures all profiles, or waits for the measurement in progress.
      {"ping", kMu,
       [](Daemon& d, R) {
         if (net::Error e = d.ping(); !e.ok()) return d.fail(e);
         ipc::Response r;
         std::tie(r.Profiles, r.Groups) = d.profiles();
         return d.ok(std::move(r));
       }},
      // Cancels a connect in progress rather than waiting for it to end.
      {"disconnect", kMu | kSave | kWork,
       [](Daemon& d, R) {
         d.disconnect();
         d.log.Print("отключён пользователем");
         return d.ok({});
       }},
      // The status comes first in these three: the work after it takes seconds while the tunnel is up.
      {"check", kMu,
       [](Daemon& d, R req) {
         ipc::Response r;
         r.Status = d.status();
         r.Check = d.check(req.Window);
         r.OK = true;
         return r;
       }},
      {"routes", kMu,
       [](Daemon& d, R) {
         ipc::Response r;
         r.Status = d.status();
         r.Check = d.routeCheck();
         r.OK = true;
         return r;
       }},
      {"diag", kMu,
       [](Daemon& d, R req) {
         ipc::Response r;
         r.Status = d.status();
         r.Text = d.diag(req.Window);
         r.OK = true;
         return r;
       }},
      // Only records whether a newer version is offered; installing is the user's own ask.
      {"update_check", kMu,
       [](Daemon& d, R) {
         if (net::Error e = d.checkUpdate(false); !e.ok()) return d.fail(e);
         return d.ok({});
       }},
      {"update_apply", kMu,
       [](Daemon& d, R) {
         if (net::Error e = d.applyUpdate(); !e.ok()) return d.fail(e);
         return d.ok({});
       }},
  };
  return table;
}

ipc::Response Daemon::Handle(const ipc::Request& req) {
  for (const Op& op : ops()) {
    if (op.name == req.Op) return op.run(*this, req);
  }
  return fail(net::Error::New("неизвестная команда " + net::Quote(req.Op)));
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
  s.Valve = run.valveNets;
  s.IPv6 = run.ipv6;
  s.Healthy = run.healthy;
  s.Warnings = std::move(warn);
  if (since) s.Since = unixSeconds(*since);
  if (sec.Updated != kZeroTime) {
    s.SubUpdated = std::chrono::duration_cast<std::chrono::seconds>(sec.Updated.time_since_epoch()).count();
  }
  if (update) s.Update = ipc::Update{update->Version, update->Notes};
  if (state == State::On && !run.healthy) s.Warnings.push_back(kNoAnswerWarning);
  if (run.core && !run.pick.empty()) {
    for (const auto& p : sec.Profiles) {
      if (p.ID == run.pick) s.Current = ipc::Current{p.ID, p.Title, p.Proto, run.curPing, pickAuto};
    }
    s.ExitIP = run.exitIP;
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
    list.push_back("Включён другой туннель: " + joined(foreign) + ". Выключите его, два туннеля мешают друг другу.");
  }
  auto others = procs::OtherClients(lister);
  if (!others.empty()) {
    list.push_back("Запущен другой клиент: " + joined(others) + ". Закройте его полностью, в том числе из трея.");
  }
  return list;
}

std::pair<std::vector<ipc::Profile>, std::vector<std::string>> Daemon::profiles() {
  net::MutexLock lk(mu);
  std::vector<ipc::Profile> out;
  out.reserve(sec.Profiles.size());
  for (const auto& p : sec.Profiles) {
    auto it = cache.pings.find(p.ID);
    out.emplace_back(p, it == cache.pings.end() ? 0 : it->second);
  }
  return {std::move(out), core::Groups(sec.Profiles)};
}

core::Settings Daemon::currentSettings() {
  net::MutexLock lk(mu);
  return settings;
}

// Edits a copy of the settings in force, normalises it and puts it in force under mu, while the
// save is handed to persist as a second step. If the save fails, the new settings stay in memory,
// the answer is an error and no reconnect follows. The edit callback runs with mu held, so it must
// not lock mu itself.
ipc::Response Daemon::applySettings(const std::function<void(core::Settings&)>& edit) {
  core::Settings old, s;
  bool on = false;
  net::Error saved;
  persist(
      [&]() REQUIRES(mu) {
        // Kept before the overwrite: tunnelChanged needs both records to decide on a reconnect.
        old = settings;
        s = settings;
        edit(s);
        core::Normalize(s);
        settings = s;
        forgetRoutes();
        // Read in the same locked step as the change, so it tells whether the tunnel was on when
        // these settings came into force.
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
  // The window gets the normalised record, which may differ from what it sent. The move comes last
  // because s is compared with old above.
  r.Settings = std::move(s);
  return r;
}

}  // namespace tervik::service
