#pragma once
// Answering without waiting. A thread that must stay responsive (a window's UI thread) may
// run a handler inside a NoWaitScope: the handler then answers from what is in memory or
// throws WouldWait before it has written anything or left any other trace, and the caller
// hands the request to a thread that may wait. Code on the way that would block (the
// network, the disk, a lock held across either) checks MustNotWait first.

#include <exception>

namespace vestrel::http {

class WouldWait final : public std::exception {
 public:
  const char* what() const noexcept override { return "the answer is not at hand"; }
};

// Whether the current thread is inside a NoWaitScope.
bool MustNotWait();

class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool outer_;
};

}  // namespace vestrel::http
