#include "client/net/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "client/net/sync.h"

namespace tervik::net {
namespace {

using namespace std::chrono_literals;

struct Count {
  Mutex mu;
  CondVar cv;
  int left GUARDED_BY(mu) = 0;
};

// Every thread started runs: a lost start leaves a count that never reaches zero, which is what a
// job counter or a per-connection task would wait on for ever. A thousand starts in bursts make a
// lost one likely where the platform's thread library loses them.
TEST(Detach, EveryStartedThreadRuns) {
  constexpr int kBursts = 100, kPerBurst = 20;
  for (int b = 0; b < kBursts; ++b) {
    // Shared, so that a thread still unlocking after the last count outlives nothing it touches.
    auto c = std::make_shared<Count>();
    {
      MutexLock lk(c->mu);
      c->left = kPerBurst;
    }
    for (int i = 0; i < kPerBurst; ++i) {
      Detach([c] {
        MutexLock lk(c->mu);
        if (--c->left == 0) c->cv.notifyAll();
      });
    }
    MutexLock lk(c->mu);
    auto until = std::chrono::steady_clock::now() + 60s;
    while (c->left != 0 && c->cv.waitUntil(c->mu, until)) {}
    ASSERT_EQ(c->left, 0) << "burst " << b << ": " << c->left << " threads never ran";
  }
}

}  // namespace
}  // namespace tervik::net
