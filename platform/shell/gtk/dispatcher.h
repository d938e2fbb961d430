#pragma once
// The one way work reaches the UI thread. Closures run in the order they were posted, on the
// thread that iterates the main context, and are destroyed there too: what they own (WebKit
// requests, message replies) must never be released on another thread.

#include <deque>
#include <memory>
#include <mutex>

#include <glib.h>

#include "platform/shell/task.h"

namespace vestrel::shell::gtk {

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
