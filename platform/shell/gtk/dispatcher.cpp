#include "platform/shell/gtk/dispatcher.h"

namespace vestrel::shell::gtk {

std::shared_ptr<Dispatcher> Dispatcher::Create(GMainContext* context) {
  return std::shared_ptr<Dispatcher>(new Dispatcher(context));
}

void Dispatcher::Post(Task fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (scheduled_) return;
    scheduled_ = true;
  }
  // One source drains everything posted until it runs, which keeps the order; the source
  // owns a reference to the dispatcher for as long as it exists.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source, &Dispatcher::drain, new std::shared_ptr<Dispatcher>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<Dispatcher>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean Dispatcher::drain(gpointer data) {
  Dispatcher& self = **static_cast<std::shared_ptr<Dispatcher>*>(data);
  std::deque<Task> batch;
  {
    std::lock_guard lock(self.mu_);
    batch.swap(self.queue_);
    self.scheduled_ = false;
  }
  for (auto& fn : batch) RunReporting(fn, "UI task");
  return G_SOURCE_REMOVE;
}

}  // namespace vestrel::shell::gtk
