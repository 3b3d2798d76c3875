// The tunnel's states and every move between them, in one place.
//
// A connect begins (Connect) from any state and ends On (Connected), or in Error: kept wish and a
// retry after the back-off (StepFailed), no wish and no retry (Refused), or the direct internet with
// one more fail (WentDirect). While On the loop's health watch checks the tunnel; its verdict
// (OnVerdict) forgives one failure, rebuilds after two (the loop's "rebuild" reconnects a wanted
// tunnel, in «Авто» on the next profile), and after the rebuilds are spent gives the tunnel up
// (GiveUp: On -> Error, the direct internet). "disconnect" and "suspend" take it to Off from anywhere.
//
// Next is the table; Daemon::enter applies its consequence and is the only way the state moves.
// An event the table does not list for a state is refused: nothing of it is applied.
#pragma once

#include <optional>
#include <string_view>

#include "client/core/health.h"
#include "client/net/context.h"

namespace tervik::service {

// The state shown to the user. Its words ("off", "connecting", "on", "error") exist only in the
// status answer.
enum class State { Off, Connecting, On, Error };
std::string_view StateWord(State s);

// What the loop is told from outside: the network watch, the power events and the daemon's own
// refreshes. Words ("network", "resume", "suspend", "rebuild") are read at the sender's boundary.
enum class Event { Network, Resume, Suspend, Rebuild };
std::string_view EventWord(Event e);
std::optional<Event> ParseEvent(std::string_view word);

// What happens to the tunnel.
enum class TunnelEvent {
  Connect,     // a connect begins: the command, a retry, the start-up, an event, new settings
  Connected,   // a candidate started and carried traffic
  StepFailed,  // no subscription, no network, no candidate, the engine did not start
  Refused,     // the engine refuses the configuration or the selected profile: retrying cannot help
  WentDirect,  // every candidate failed its verification
  GiveUp,      // the health watch gave the running tunnel up
  Disconnect,  // the user's "disconnect"
  Suspend,     // the machine goes to sleep; the wish stays, so "resume" reconnects
};
// For the log.
std::string_view TunnelEventName(TunnelEvent e);

// What becomes of the wish to connect, the retry delay and the session's count of connects that
// ended on the direct internet.
enum class Wish { Keep, Clear };
enum class Retry { Keep, Reset, Later };
enum class Fails { Keep, Reset, Grow };

struct Consequence {
  State next = State::Off;
  Wish wish = Wish::Keep;
  Retry retry = Retry::Keep;
  Fails fails = Fails::Keep;
  // The message goes to the log as it is (the direct internet returned: the user's own words).
  bool logged = false;
  // The event report queued afterwards, with the event's message as its text; none when null.
  const char* report = nullptr;

  friend bool operator==(const Consequence&, const Consequence&) = default;
};

// The table: what `e` does in `from`, or nothing when it is refused there.
std::optional<Consequence> Next(State from, TunnelEvent e);

// The loop's tick: a wanted tunnel that is neither up nor coming up is tried again once its
// back-off has passed.
bool RetryDue(State s, bool wanted, net::Clock::time_point now, net::Clock::time_point nextTry);

// The health watch checks only a tunnel that is on.
inline bool Watched(State s) { return s == State::On; }

// What a failed health check leads to, by its verdict.
struct AfterCheck {
  bool report = false;    // an event report "health"
  bool markSick = false;  // the profile in use goes behind the others in «Авто»
  bool rebuild = false;   // the loop is told "rebuild"
  bool giveUp = false;    // TunnelEvent::GiveUp
  friend bool operator==(const AfterCheck&, const AfterCheck&) = default;
};
AfterCheck OnVerdict(core::Action verdict, bool autoPick);

// What the loop does with an event word.
enum class Reaction {
  None,
  Reconnect,            // a connect now
  ReconnectAfterPause,  // a connect once the network has settled after a wake-up
  TakeDown,             // TunnelEvent::Suspend
};
Reaction ReactTo(Event e, bool wanted);

}  // namespace tervik::service
