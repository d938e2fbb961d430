#pragma once
// A one-shot signal between a test and the threads it started (a server's handler, a
// script of a fake backend): opened once, waited for with a bound.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vestrel::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when the gate is open, false when the wait ran out first.
  bool WaitOpen(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace vestrel::testing
