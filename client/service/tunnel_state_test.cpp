#include "client/service/tunnel_state.h"

#include <gtest/gtest.h>

namespace tervik::service {
namespace {

using namespace std::chrono_literals;
using S = State;
using E = TunnelEvent;

constexpr S kStates[] = {S::Off, S::Connecting, S::On, S::Error};
constexpr E kEvents[] = {E::Connect,    E::Connected, E::StepFailed, E::Refused,
                         E::WentDirect, E::GiveUp,    E::Disconnect, E::Suspend};

// Every state against every event: where it goes, or refused.
TEST(TunnelTable, NextStateOfEveryPair) {
  struct Case {
    E event;
    // Indexed by kStates; nullopt is refused.
    std::optional<S> from[4];
  } cases[] = {
      {E::Connect, {S::Connecting, S::Connecting, S::Connecting, S::Connecting}},
      {E::Connected, {std::nullopt, S::On, std::nullopt, std::nullopt}},
      {E::StepFailed, {std::nullopt, S::Error, std::nullopt, std::nullopt}},
      {E::Refused, {std::nullopt, S::Error, std::nullopt, std::nullopt}},
      {E::WentDirect, {std::nullopt, S::Error, std::nullopt, std::nullopt}},
      // A verdict about a tunnel that is no longer on (a disconnect or a connect came first) is void.
      {E::GiveUp, {std::nullopt, std::nullopt, S::Error, std::nullopt}},
      {E::Disconnect, {S::Off, S::Off, S::Off, S::Off}},
      {E::Suspend, {S::Off, S::Off, S::Off, S::Off}},
  };
  ASSERT_EQ(std::size(cases), std::size(kEvents));
  for (const auto& c : cases) {
    for (size_t i = 0; i < std::size(kStates); ++i) {
      std::optional<Consequence> got = Next(kStates[i], c.event);
      SCOPED_TRACE(std::string(TunnelEventName(c.event)) + " in " + std::string(StateWord(kStates[i])));
      ASSERT_EQ(got.has_value(), c.from[i].has_value());
      if (got) {
        EXPECT_EQ(got->next, *c.from[i]);
      }
    }
  }
}

// What goes with each admitted move: the wish, the retry delay, the fail count, the log and the
// report. Taken from the state each is possible in.
TEST(TunnelTable, ConsequencesOfTheMoves) {
  struct Case {
    S from;
    E event;
    Consequence want;
  } cases[] = {
      {S::Off, E::Connect, {S::Connecting, Wish::Keep, Retry::Keep, Fails::Keep, false, nullptr}},
      // Success forgets the delay and the fails, so a later failure waits the first delay again.
      {S::Connecting, E::Connected, {S::On, Wish::Keep, Retry::Reset, Fails::Reset, false, "connect"}},
      // Retried after the growing delay, still wanted.
      {S::Connecting, E::StepFailed, {S::Error, Wish::Keep, Retry::Later, Fails::Keep, false, "fail"}},
      // Trying again cannot help: no wish, no retry, and it is not a return to the direct internet.
      {S::Connecting, E::Refused, {S::Error, Wish::Clear, Retry::Reset, Fails::Keep, false, "fail"}},
      // The direct internet: permanent until the user connects, and counted for the next start.
      {S::Connecting, E::WentDirect, {S::Error, Wish::Clear, Retry::Reset, Fails::Grow, true, "fail"}},
      {S::On, E::GiveUp, {S::Error, Wish::Clear, Retry::Keep, Fails::Grow, true, "fail"}},
      {S::On, E::Disconnect, {S::Off, Wish::Clear, Retry::Keep, Fails::Keep, false, "off"}},
      // Sleep keeps the wish, so the wake-up reconnects; no report.
      {S::On, E::Suspend, {S::Off, Wish::Keep, Retry::Keep, Fails::Keep, false, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TunnelEventName(c.event));
    std::optional<Consequence> got = Next(c.from, c.event);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->next, c.want.next);
    EXPECT_EQ(got->wish, c.want.wish);
    EXPECT_EQ(got->retry, c.want.retry);
    EXPECT_EQ(got->fails, c.want.fails);
    EXPECT_EQ(got->logged, c.want.logged);
    EXPECT_EQ(std::string(got->report ? got->report : "-"), std::string(c.want.report ? c.want.report : "-"));
  }
  // A move's consequence does not hang on the state it comes from.
  for (E e : {E::Connect, E::Disconnect, E::Suspend}) {
    for (S s : kStates) EXPECT_EQ(Next(s, e), Next(S::On, e)) << TunnelEventName(e);
  }
}

TEST(TunnelTable, HealthVerdicts) {
  struct Case {
    core::Action verdict;
    bool autoPick;
    AfterCheck want;
  } cases[] = {
      {core::Action::Keep, true, {}},
      {core::Action::Keep, false, {}},
      {core::Action::Rebuild, true, {.report = true, .markSick = true, .rebuild = true}},
      // A chosen profile is not marked: the rebuild comes back to it.
      {core::Action::Rebuild, false, {.report = true, .markSick = false, .rebuild = true}},
      {core::Action::GiveUp, true, {.giveUp = true}},
      {core::Action::GiveUp, false, {.giveUp = true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OnVerdict(c.verdict, c.autoPick), c.want) << static_cast<int>(c.verdict) << " auto " << c.autoPick;
  }
}

TEST(TunnelTable, LoopEventsAndRetries) {
  struct Case {
    Event e;
    bool wanted;
    Reaction want;
  } cases[] = {
      {Event::Network, true, Reaction::Reconnect},
      {Event::Network, false, Reaction::None},
      {Event::Rebuild, true, Reaction::Reconnect},
      {Event::Rebuild, false, Reaction::None},
      {Event::Resume, true, Reaction::ReconnectAfterPause},
      {Event::Resume, false, Reaction::None},
      // Sleep takes the tunnel down whatever the wish.
      {Event::Suspend, true, Reaction::TakeDown},
      {Event::Suspend, false, Reaction::TakeDown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReactTo(c.e, c.wanted), c.want) << EventWord(c.e) << " wanted " << c.wanted;
  }

  net::Clock::time_point now = net::Clock::now();
  struct RetryCase {
    S state;
    bool wanted;
    net::Clock::time_point next;
    bool due;
  } retries[] = {
      {S::Error, true, now, true},         // exactly at the time is due
      {S::Off, true, now - 1s, true},      // a wish the start-up left with the tunnel off
      {S::Error, true, now + 10s, false},  // the delay has not passed
      {S::Error, false, now - 1s, false},  // not wanted
      {S::On, true, now - 1s, false},      // already up
      {S::Connecting, true, now - 1s, false},
  };
  for (const auto& r : retries) {
    EXPECT_EQ(RetryDue(r.state, r.wanted, now, r.next), r.due) << StateWord(r.state);
  }
  EXPECT_TRUE(Watched(S::On));
  for (S s : {S::Off, S::Connecting, S::Error}) EXPECT_FALSE(Watched(s)) << StateWord(s);
}

}  // namespace
}  // namespace tervik::service
