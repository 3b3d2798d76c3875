#include "client/service/step_trace.h"

#include <gtest/gtest.h>

#include <thread>

namespace tervik::service {
namespace {

using namespace std::chrono_literals;

// Each step gets the time since the one before it; the trace's total is the time since Begin.
TEST(StepTrace, StepsShareTheTimeSinceBeginWithoutGapsOrOverlap) {
  StepTrace t;
  const auto before = net::Clock::now();
  t.Begin();
  t.Mark(Step::Prepare);
  std::this_thread::sleep_for(2ms);
  t.Mark(Step::Probe);
  t.Mark(Step::StateWritten);
  const auto after = net::Clock::now();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at(0).step, Step::Prepare);
  EXPECT_EQ(t.at(1).step, Step::Probe);
  EXPECT_EQ(t.at(2).step, Step::StateWritten);
  EXPECT_GE(t.at(1).ns, 2'000'000) << "the sleep belongs to the step that ended after it";
  EXPECT_LE(t.Total(), std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
  EXPECT_EQ(t.Total(), t.at(0).ns + t.at(1).ns + t.at(2).ns);
  EXPECT_EQ(t.Own(), t.Total() - t.Sum(Step::Probe)) << "a probe waits on the network";
}

// A step timed inside the engine adapter takes its part of the interval; the next mark gets the
// rest, and a part longer than the interval is cut to it, so the total never exceeds the time.
TEST(StepTrace, PartsTakeTheirLengthOutOfTheNextMark) {
  struct Case {
    const char* name;
    net::Duration part;
    bool cut;
  };
  for (const Case& c : {Case{"within", 1ms, false}, Case{"longer than the interval", 1h, true}}) {
    SCOPED_TRACE(c.name);
    StepTrace t;
    t.Begin();
    std::this_thread::sleep_for(3ms);
    t.Part(Step::EngineReady, c.part);
    t.Mark(Step::EngineStart);
    ASSERT_EQ(t.size(), 2u);
    const int64_t ready = t.Sum(Step::EngineReady);
    if (c.cut) {
      EXPECT_LT(ready, std::chrono::duration_cast<std::chrono::nanoseconds>(1h).count());
      EXPECT_GE(ready, 3'000'000);
    } else {
      EXPECT_EQ(ready, 1'000'000);
      EXPECT_GE(t.Sum(Step::EngineStart), 2'000'000);
    }
    EXPECT_EQ(t.Own(), t.Sum(Step::EngineStart)) << "waiting for the engine is not the daemon's own time";
  }
}

// A trace keeps its fixed room: later marks are counted, not stored, and Begin starts afresh.
TEST(StepTrace, FullTraceCountsWhatDidNotFitAndBeginClearsIt) {
  StepTrace t;
  t.Begin();
  for (size_t i = 0; i < StepTrace::kMarks + 5; ++i) t.Mark(Step::Build);
  EXPECT_EQ(t.size(), StepTrace::kMarks);
  EXPECT_EQ(t.dropped(), 5u);
  EXPECT_NE(t.Text().find("(+5 more)"), std::string::npos) << t.Text();
  t.Begin();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.dropped(), 0u);
  EXPECT_EQ(t.Total(), 0);
}

TEST(StepTrace, EveryStepHasAName) {
  for (int i = 0; i < static_cast<int>(Step::kCount); ++i) {
    EXPECT_NE(StepName(static_cast<Step>(i)), "?") << i;
  }
}

}  // namespace
}  // namespace tervik::service
