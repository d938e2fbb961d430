#pragma once
// Bounded polling for tests.

#include <chrono>
#include <functional>
#include <thread>

namespace vestrel::testing {

// Polls pred every step until it holds or the deadline passes; its last value.
inline bool WaitUntil(std::chrono::steady_clock::time_point deadline,
                      const std::function<bool()>& pred,
                      std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(step);
  }
}

// The same, for up to wait from now.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  return WaitUntil(std::chrono::steady_clock::now() + wait, pred, step);
}

}  // namespace vestrel::testing
