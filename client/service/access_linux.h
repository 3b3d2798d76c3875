// Who may steer the service over its socket on Linux, beyond the uid rule of the socket itself
// (ipc::DefaultPeerAllowed): the counterpart of Windows' INTERACTIVE group. Root, and an account
// whose connecting process belongs to a logind session of class "user" and a type other than
// "unspecified" that has not ended. A desktop (x11, wayland) or a terminal login (tty) qualifies; a
// cron job, an ssh batch command (both "unspecified") or a daemon under a regular uid (no session)
// does not, so none of them can point every account's traffic at its own server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "client/net/log.h"
#include "client/net/sync.h"

namespace tervik::service {

// What logind says of a session.
struct LoginSession {
  std::string cls;    // "user", "greeter", "lock-screen", "background"
  std::string type;   // "x11", "wayland", "tty", "mir", "web", "unspecified"
  std::string state;  // "online", "active", "closing"
};

// logind's two answers the rule needs; the machine's own (MachineLogind) or a test's stand-in.
struct Logind {
  // The session a process belongs to; none when it belongs to none.
  std::function<std::optional<std::string>(int pid)> sessionOf;
  // A session's facts; none when logind does not know it (any more).
  std::function<std::optional<LoginSession>(const std::string& id)> session;
};

// libsystemd's sd_pid_get_session and sd_session_get_class/type/state (files under /run/systemd,
// no bus round trip); without libsystemd nobody is in a session.
Logind MachineLogind();

// Whether one session lets its processes steer the service.
bool InteractiveSession(const LoginSession& s);

// The rule with its cache. A session's verdict is kept for at most kSessionCache, so a session that
// ended stops counting soon after; the lookup of which session a process is in is made for every
// connection. A refusal is logged once per uid. Safe for concurrent use.
class SessionRule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kSessionCache{2};

  SessionRule(Logind logind, net::Logger& log, std::function<Clock::time_point()> now = Clock::now);

  bool Allowed(uint32_t uid, int pid) EXCLUDES(mu_);

 private:
  struct Verdict {
    bool ok = false;
    Clock::time_point at;
  };
  const Logind logind_;
  net::Logger& log_;
  const std::function<Clock::time_point()> now_;
  net::Mutex mu_;
  std::map<std::string, Verdict> verdicts_ GUARDED_BY(mu_);
  std::set<uint32_t> refusedLogged_ GUARDED_BY(mu_);
};

}  // namespace tervik::service
