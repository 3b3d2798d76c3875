// The tunnel's states and the events that move it.
#pragma once

#include <optional>
#include <string_view>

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

// Whether the state may move from one to the other (the table in tunnel_state.cpp).
bool TransitionAllowed(State from, State to);

}  // namespace tervik::service
