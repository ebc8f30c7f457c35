#pragma once
// Waiting for what another thread or process does, without a fixed sleep.
#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

/// Polls `cond` every 10 ms until it holds (true) or `limit` has passed (false).
inline bool waitFor(const std::function<bool()>& cond,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testsupport
