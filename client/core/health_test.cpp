/*
 * Feeds scripted runs of check outcomes to Health::Result and compares the verdict after each
 * check, then the counters left at the end. Rows start from a given state, so the limits are
 * reached without a long run-up.
 */
#include "client/core/health.h"

#include <gtest/gtest.h>

#include <string>

namespace tervik::core {
namespace {

// Outcomes as a string: 'o' a successful check, 'x' a failed one. Verdicts as a string: '.' Keep,
// 'R' Rebuild, 'G' GiveUp.
std::string Verdicts(Health& h, const std::string& outcomes) {
  std::string verdicts;
  for (char c : outcomes) {
    switch (h.Result(c == 'o')) {
      case Action::Keep:
        verdicts += '.';
        break;
      case Action::Rebuild:
        verdicts += 'R';
        break;
      case Action::GiveUp:
        verdicts += 'G';
        break;
    }
  }
  return verdicts;
}

TEST(Health, Verdicts) {
  struct Case {
    const char* name;
    // Braces fill Fails, Rebuilds, Calm in that order: {0, 3, 0} starts with the rebuilds used up.
    Health start;
    std::string outcomes;
    std::string verdicts;
    Health end;
  };
  // The rows assume the limits 2, 3 and 10 of health.h. Of eight failures, the 2nd, 4th and 6th
  // rebuild; the 8th finds Rebuilds at 3 and gives up.
  const Case cases[] = {
      {"one failure is forgiven", {}, "x", ".", {1, 0, 0}},
      {"a success in between forgives it", {}, "xoxo", "....", {0, 0, 1}},
      {"two in a row rebuild", {}, "xx", ".R", {0, 1, 0}},
      {"the count starts again after a rebuild", {}, "xxx", ".R.", {1, 1, 0}},
      {"eight failures: three rebuilds, then give up", {}, "xxxxxxxx", ".R.R.R.G", {0, 3, 0}},
      {"giving up keeps the rebuilds", {0, 3, 0}, "xxxx", ".G.G", {0, 3, 0}},
      {"nine successes keep the rebuilds", {0, 2, 0}, "ooooooooo", ".........", {0, 2, 9}},
      {"ten successes forget them", {0, 2, 0}, "oooooooooo", "..........", {0, 0, 10}},
      {"after a calm spell the next double failure is rebuild 1", {0, 3, 0}, "ooooooooooxx", "...........R", {0, 1, 0}},
      {"a failure breaks the calm spell", {0, 2, 9}, "xo", "..", {0, 2, 1}},
      {"calm beyond ten keeps the rebuilds at zero", {0, 0, 10}, "o", ".", {0, 0, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Health h = c.start;
    // Has to come before the counter checks, since it advances h by reference.
    EXPECT_EQ(Verdicts(h, c.outcomes), c.verdicts);
    EXPECT_EQ(h.Fails, c.end.Fails);
    EXPECT_EQ(h.Rebuilds, c.end.Rebuilds);
    EXPECT_EQ(h.Calm, c.end.Calm);
  }
}

// The table above compares by name, so only this test notices a renumbering.
TEST(Health, ActionValues) {
  EXPECT_EQ(int(Action::Keep), 0);
  EXPECT_EQ(int(Action::Rebuild), 1);
  EXPECT_EQ(int(Action::GiveUp), 2);
}

}  // namespace
}  // namespace tervik::core
