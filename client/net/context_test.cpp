#include "client/net/context.h"
#include "client/net/testing/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace tervik::net {
namespace {

template <class T>
concept Cancellable = requires(const T& t) {
  t.cancel();
};

// Only the owner ends a context: a copy handed on has no cancel, and the owner is not copied.
static_assert(!Cancellable<Context>);
static_assert(Cancellable<CancelContext>);
static_assert(!std::is_copy_constructible_v<CancelContext>);
static_assert(std::is_move_constructible_v<CancelContext>);
static_assert(std::is_constructible_v<Context, const CancelContext&>);

using namespace std::chrono_literals;

// Generous: these bound how long a test waits for something that should happen at once.
constexpr auto kPatience = 10s;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.deadline());
  EXPECT_EQ(bg.remaining(), Duration::max());
  EXPECT_TRUE(bg.sleep(1ms));
}

TEST(Context, CancelEndsTheTreeBelowOnly) {
  CancelContext parent = Context::Background().WithCancel();
  CancelContext child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  Context sibling = parent.WithCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err(), ErrCanceled());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  EXPECT_EQ(sibling.err(), ErrCanceled());
  // A second cancel or a late deadline does not change the reason.
  parent.cancel();
  EXPECT_EQ(parent.err(), ErrCanceled());

  // Born from an ended parent: ended with its reason.
  Context late = parent.WithTimeout(1h);
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.err(), ErrCanceled());
}

TEST(Context, DeadlineEndsAtItsTime) {
  auto start = Clock::now();
  CancelContext ctx = Context::Background().WithTimeout(50ms);
  CancelContext child = ctx.WithCancel();
  ASSERT_TRUE(ctx.deadline());
  EXPECT_LE(ctx.remaining(), 50ms);

  std::promise<Clock::time_point> fired;
  OnDone hook(child, [&] { fired.set_value(Clock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(f.get() - start, 50ms);
  EXPECT_EQ(ctx.err(), ErrDeadline());
  EXPECT_EQ(child.err(), ErrDeadline());  // the child inherits the parent's reason
  EXPECT_EQ(ctx.remaining(), Duration::zero());
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  CancelContext parent = Context::Background().WithTimeout(1h);
  Context later = parent.WithTimeout(5h);
  Context earlier = parent.WithTimeout(1min);
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_LT(*earlier.deadline(), *parent.deadline());

  EXPECT_EQ(Context().WithTimeout(0s).err(), ErrDeadline());
  EXPECT_EQ(Context().WithTimeout(-1s).err(), ErrDeadline());
  EXPECT_EQ(Context().WithDeadline(Clock::now() - 1s).err(), ErrDeadline());
  // No overflow: an endless timeout is no deadline.
  Context endless = Context().WithTimeout(Duration::max());
  EXPECT_FALSE(endless.done());
  EXPECT_FALSE(endless.deadline());
}

TEST(Context, SleepAndWaitWakeOnCancel) {
  EXPECT_TRUE(Context().WithCancel().sleep(10ms));

  CancelContext ctx = Context().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);  // later, mostly while the sleep below runs
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.sleep(1h));
  EXPECT_LT(Clock::now() - start, kPatience);
  ctx.wait();  // returns at once now
  canceller.join();

  Context timed = Context().WithTimeout(20ms);
  timed.wait();
  EXPECT_EQ(timed.err(), ErrDeadline());
  EXPECT_FALSE(timed.sleep(1h));
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  CancelContext ctx = Context().WithCancel();
  int calls = 0, removed = 0;
  ctx.onDone([&] { calls++; });
  uint64_t id = ctx.onDone([&] { removed++; });
  ctx.removeOnDone(id);
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);

  // Registered after the end: runs at once, on this thread.
  std::thread::id where;
  ctx.onDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

TEST(Context, RemovalWaitsForARunningCallback) {
  CancelContext ctx = Context().WithCancel();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  uint64_t id = ctx.onDone([&] {
    started.set_value();
    std::this_thread::sleep_for(100ms);  // a slow callback
    finished = true;
  });
  std::thread canceller([&] { ctx.cancel(); });
  started.get_future().wait();
  ctx.removeOnDone(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayUseItsContext) {
  CancelContext ctx = Context().WithCancel();
  uint64_t id = 0;
  bool ran = false;
  id = ctx.onDone([&] {
    EXPECT_TRUE(ctx.done());
    EXPECT_EQ(ctx.err(), ErrCanceled());
    ctx.removeOnDone(id);  // itself: must not wait for itself
    CancelContext child = ctx.WithCancel();
    EXPECT_TRUE(child.done());
    ran = true;
  });
  ctx.cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ManyConcurrentTimeouts) {
  // Contexts made and dropped from many threads, some ending by their deadline while others are
  // released first: nothing fires late or twice, and dropped ones leave the timer.
  std::atomic<int> fired{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        Context c = Context().WithTimeout(i % 2 ? 1h : std::chrono::microseconds(10 * t));
        c.onDone([&] { fired++; });
        if (i % 2 == 0) c.wait();
      }
    });
  }
  for (auto& t : ts) t.join();
  // wait() returns once the context has ended; its callbacks may still be running on the timer's
  // thread then.
  EXPECT_TRUE(testing::Eventually([&] { return fired >= 8 * 100; }, 5s));
  EXPECT_EQ(fired, 8 * 100);
}

}  // namespace
}  // namespace tervik::net
