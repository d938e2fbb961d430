#pragma once
// A closure that may own move-only things (references to the web view's objects, a reply
// still owed to the page); what the shell hands to the UI thread and to its worker threads.

#include <concepts>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/shell/log.h"

namespace vestrel::shell {

class Task {
 public:
  template <class F>
  requires(!std::same_as<std::decay_t<F>, Task>) && std::invocable<F&> Task(F fn)
      : impl_(std::make_unique<Impl<F>>(std::move(fn))) {}  // NOLINT: implicit on purpose

  void operator()() { impl_->Call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : Fn(std::move(f)) {}
    void Call() override { Fn(); }
    F Fn;
  };
  std::unique_ptr<Base> impl_;
};

// Runs task; what it throws ends there, in the diagnostic log as "<what> failed".
inline void RunReporting(Task& task, const char* what) {
  try {
    task();
  } catch (const std::exception& e) {
    Logf("%s failed: %s", what, e.what());
  } catch (...) {
    Logf("%s failed", what);
  }
}

}  // namespace vestrel::shell
