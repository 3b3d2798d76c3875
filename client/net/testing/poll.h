// The tests' one way to wait for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tervik::net::testing {

// Polls cond every 10 ms until it holds or `limit` passes; the last answer of cond is returned.
// The limit only keeps a broken test from hanging: it is never what a test measures.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// For proofs that something does not happen: watches for cond during `window`, the time within
// which it would have come, and says whether it never held. It returns as soon as cond holds, so a
// test fails at the event; a slow machine can only make it pass that was meant to pass.
inline bool Never(const std::function<bool()>& cond, std::chrono::milliseconds window) {
  return !Eventually(cond, window);
}

}  // namespace tervik::net::testing
