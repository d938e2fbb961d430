#pragma once
// The one way work reaches the UI thread. Closures run in the order they were posted, on the
// thread that iterates the main context, and are destroyed there too: what they own (WebKit
// requests, message replies) must never be released on another thread.

#include <concepts>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

#include <glib.h>

namespace vestrel::shell::gtk {

// A closure that may own move-only things (references to WebKit objects).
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

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> Create(GMainContext* context);

  // Callable from any thread; returns at once, even on the UI thread itself.
  void Post(Task fn);

 private:
  explicit Dispatcher(GMainContext* context) : context_(context) {}
  static gboolean drain(gpointer data);

  GMainContext* context_;
  std::mutex mu_;
  std::deque<Task> queue_;
  bool scheduled_ = false;
};

}  // namespace vestrel::shell::gtk
