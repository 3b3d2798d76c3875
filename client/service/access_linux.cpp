#include "client/service/access_linux.h"

#include <cstdlib>

#ifdef TERVIK_HAVE_SYSTEMD
#include <systemd/sd-login.h>
#endif

namespace tervik::service {

namespace {

#ifdef TERVIK_HAVE_SYSTEMD
// One text libsystemd hands over (and the caller frees); empty when it failed.
std::string taken(int rc, char* s) {
  std::string out = rc >= 0 && s != nullptr ? s : "";
  std::free(s);
  return out;
}
#endif

// Sessions of the machine are few; a peer that churns through names cannot grow the cache past this.
constexpr size_t kMaxCachedSessions = 1024;

}  // namespace

Logind MachineLogind() {
  Logind l;
#ifdef TERVIK_HAVE_SYSTEMD
  l.sessionOf = [](int pid) -> std::optional<std::string> {
    char* id = nullptr;
    std::string s = taken(sd_pid_get_session(pid, &id), id);
    if (s.empty()) return std::nullopt;
    return s;
  };
  l.session = [](const std::string& id) -> std::optional<LoginSession> {
    LoginSession s;
    char* v = nullptr;
    s.state = taken(sd_session_get_state(id.c_str(), &v), v);
    if (s.state.empty()) return std::nullopt;
    v = nullptr;
    s.cls = taken(sd_session_get_class(id.c_str(), &v), v);
    v = nullptr;
    s.type = taken(sd_session_get_type(id.c_str(), &v), v);
    return s;
  };
#else
  l.sessionOf = [](int) { return std::optional<std::string>(); };
  l.session = [](const std::string&) { return std::optional<LoginSession>(); };
#endif
  return l;
}

bool InteractiveSession(const LoginSession& s) {
  return s.cls == "user" && !s.type.empty() && s.type != "unspecified" && s.state != "closing" && !s.state.empty();
}

SessionRule::SessionRule(Logind logind, net::Logger& log, std::function<Clock::time_point()> now)
    : logind_(std::move(logind)), log_(log), now_(std::move(now)) {}

bool SessionRule::Allowed(uint32_t uid, int pid) {
  if (uid == 0) return true;
  // Which session a process is in is asked for every connection; a session's facts are kept a
  // short while (logind is asked outside the lock).
  std::optional<std::string> id = pid > 0 ? logind_.sessionOf(pid) : std::nullopt;
  std::optional<bool> cached;
  const Clock::time_point now = now_();
  if (id) {
    net::MutexLock lk(mu_);
    auto it = verdicts_.find(*id);
    if (it != verdicts_.end() && now - it->second.at < kSessionCache) cached = it->second.ok;
  }
  bool ok = false;
  if (cached) {
    ok = *cached;
  } else if (id) {
    std::optional<LoginSession> s = logind_.session(*id);
    ok = s && InteractiveSession(*s);
  }
  {
    net::MutexLock lk(mu_);
    if (id && !cached) {
      if (verdicts_.size() >= kMaxCachedSessions) verdicts_.clear();
      verdicts_[*id] = Verdict{ok, now};
    }
    if (ok) return true;
    // One line per account; past this many accounts the refusals go unlogged.
    if (refusedLogged_.size() >= kMaxCachedSessions || !refusedLogged_.insert(uid).second) return false;
  }
  log_.Printf("сокет: uid {} не в сеансе входа пользователя (cron, ssh-команда или служба), соединение закрыто", uid);
  return false;
}

}  // namespace tervik::service
