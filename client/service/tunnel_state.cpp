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

std::optional<Event> ParseEvent(std::string_view word) {
  for (Event e : {Event::Network, Event::Resume, Event::Suspend, Event::Rebuild}) {
    if (EventWord(e) == word) return e;
  }
  return std::nullopt;
}

// The transitions of the state:
//   Off, Error, On -> Connecting   every connect (command, retry, start-up, network, resume, rebuild)
//   Connecting -> On               a profile started and passed its verification
//   Connecting -> Error            a connect step failed, or every candidate failed (direct internet)
//   On -> Error                    the health watch gave up
//   any -> Off                     "disconnect", "suspend"
// A state set again to itself only changes its message.
bool TransitionAllowed(State from, State to) {
  if (from == to) return true;
  switch (to) {
    case State::Off:
    case State::Connecting:
      return true;
    case State::On:
      return from == State::Connecting;
    case State::Error:
      return from == State::Connecting || from == State::On;
  }
  return false;
}

}  // namespace tervik::service
