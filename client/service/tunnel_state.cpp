/*
 * Holds the tunnel's decision rules as pure functions: nothing here keeps state, reads the clock
 * or does I/O, so the caller passes in the current state, the wish and the times, and carries out
 * what comes back. Next looks up a state and an event in a constant table and returns the
 * consequence, or nothing for a refused move. RetryDue, OnVerdict and ReactTo decide about
 * retries, health verdicts and outside events, while the word functions turn enum values into
 * text.
 */
#include "client/service/tunnel_state.h"

namespace tervik::service {

std::string_view StateWord(State s) {
  switch (s) {
    case State::Off:
      return "off";
    case State::Connecting:
      return "connecting";
    case State::On:
      return "on";
    case State::Error:
      return "error";
  }
  // Reached only by a value outside the four enumerators, which then reads as a failure.
  return "error";
}

std::string_view EventWord(Event e) {
  switch (e) {
    case Event::Network:
      return "network";
    case Event::Resume:
      return "resume";
    case Event::Suspend:
      return "suspend";
    case Event::Rebuild:
      return "rebuild";
  }
  return "";
}

// Inverts EventWord by trying each event in the list, so a new event must be added here as well as
// there. The match is exact: "resume" gives Event::Resume, while "Resume" and "" give nullopt.
std::optional<Event> ParseEvent(std::string_view word) {
  for (Event e : {Event::Network, Event::Resume, Event::Suspend, Event::Rebuild}) {
    if (EventWord(e) == word) return e;
  }
  return std::nullopt;
}

std::string_view TunnelEventName(TunnelEvent e) {
  switch (e) {
    case TunnelEvent::Connect:
      return "connect";
    case TunnelEvent::Connected:
      return "connected";
    case TunnelEvent::StepFailed:
      return "step failed";
    case TunnelEvent::Refused:
      return "refused";
    case TunnelEvent::WentDirect:
      return "went direct";
    case TunnelEvent::GiveUp:
      return "give up";
    case TunnelEvent::Disconnect:
      return "disconnect";
    case TunnelEvent::Suspend:
      return "suspend";
  }
  return "?";
}

namespace {

struct Row {
  State from;
  TunnelEvent event;
  Consequence then;
};

using S = State;
using E = TunnelEvent;
constexpr Consequence kConnecting{S::Connecting};
constexpr Consequence kOn{S::On, Wish::Keep, Retry::Reset, Fails::Reset, false, "connect"};
constexpr Consequence kRetryLater{S::Error, Wish::Keep, Retry::Later, Fails::Keep, false, "fail"};
constexpr Consequence kNoRetry{S::Error, Wish::Clear, Retry::Reset, Fails::Keep, false, "fail"};
// Differs from kGivenUp only in the retry field: Reset here, Keep there.
constexpr Consequence kDirect{S::Error, Wish::Clear, Retry::Reset, Fails::Grow, true, "fail"};
constexpr Consequence kGivenUp{S::Error, Wish::Clear, Retry::Keep, Fails::Grow, true, "fail"};
constexpr Consequence kOffByUser{S::Off, Wish::Clear, Retry::Keep, Fails::Keep, false, "off"};
constexpr Consequence kAsleep{S::Off};

// Every move the tunnel makes; a pair not listed is refused. A connect that was cancelled leaves
// "connecting" to its canceller, so a connect may also begin from there.
constexpr Row kTable[] = {
    {S::Off, E::Connect, kConnecting},     {S::Connecting, E::Connect, kConnecting},
    {S::On, E::Connect, kConnecting},      {S::Error, E::Connect, kConnecting},

    {S::Connecting, E::Connected, kOn},    {S::Connecting, E::StepFailed, kRetryLater},
    {S::Connecting, E::Refused, kNoRetry}, {S::Connecting, E::WentDirect, kDirect},

    {S::On, E::GiveUp, kGivenUp},

    {S::Off, E::Disconnect, kOffByUser},   {S::Connecting, E::Disconnect, kOffByUser},
    {S::On, E::Disconnect, kOffByUser},    {S::Error, E::Disconnect, kOffByUser},

    {S::Off, E::Suspend, kAsleep},         {S::Connecting, E::Suspend, kAsleep},
    {S::On, E::Suspend, kAsleep},          {S::Error, E::Suspend, kAsleep},
};

}  // namespace

// The pairs in the table are unique, so row order does not matter. A Connected that arrives after
// Disconnect finds the state Off, matches no row and gives nullopt, so it cannot turn the tunnel
// on.
std::optional<Consequence> Next(State from, TunnelEvent e) {
  for (const Row& r : kTable) {
    if (r.from == from && r.event == e) return r.then;
  }
  return std::nullopt;
}

// The bound is inclusive: a try is due at nextTry itself. Off qualifies as well as Error, as long
// as the tunnel is wanted.
bool RetryDue(State s, bool wanted, net::Clock::time_point now, net::Clock::time_point nextTry) {
  return wanted && s != State::On && s != State::Connecting && now >= nextTry;
}

AfterCheck OnVerdict(core::Action verdict, bool autoPick) {
  switch (verdict) {
    case core::Action::Keep:
      return {};
    case core::Action::Rebuild:
      // A chosen profile is rebuilt as it is; «Авто» starts again from the next one.
      return {.report = true, .markSick = autoPick, .rebuild = true};
    case core::Action::GiveUp:
      return {.giveUp = true};
  }
  return {};
}

// Suspend takes the tunnel down even when it is not wanted; the other events do nothing then.
Reaction ReactTo(Event e, bool wanted) {
  switch (e) {
    case Event::Network:
    case Event::Rebuild:
      return wanted ? Reaction::Reconnect : Reaction::None;
    case Event::Resume:
      return wanted ? Reaction::ReconnectAfterPause : Reaction::None;
    case Event::Suspend:
      return Reaction::TakeDown;
  }
  return Reaction::None;
}

}  // namespace tervik::service
