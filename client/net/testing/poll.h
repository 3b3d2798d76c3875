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

}  // namespace tervik::net::testing
