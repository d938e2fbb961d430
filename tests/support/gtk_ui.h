#pragma once
// What a real-window test reads from the shell's own widgets, on the UI thread, as a user
// would read it from the screen. For tests that run the shell in their own process.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vestrel::testing {

// Generous: CI machines are shared, and a loaded one can take many seconds per step.
inline constexpr std::chrono::seconds kUIWait{45};

// Runs fn on the UI thread and waits for its result; nothing when the wait runs out.
template <class T>
std::optional<T> OnUI(std::function<T()> fn, std::chrono::milliseconds wait = kUIWait) {
  using Task = std::shared_ptr<std::packaged_task<T()>>;
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto result = task->get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<Task*>(data)->get())();
        return G_SOURCE_REMOVE;
      },
      new Task(task), [](gpointer data) { delete static_cast<Task*>(data); });
  if (result.wait_for(wait) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Polls what the window shows until it equals want; the last reading.
template <class T>
std::optional<T> WaitForUI(std::function<T()> read, const T& want,
                           std::chrono::steady_clock::duration within = kUIWait) {
  auto deadline = std::chrono::steady_clock::now() + within;
  std::optional<T> got;
  do {
    got = OnUI(read);
    if (got && *got == want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return got;
}

// w and every widget inside it, depth first.
inline void WidgetsOf(GtkWidget* w, std::vector<GtkWidget*>& out) {
  out.push_back(w);
  if (GTK_IS_CONTAINER(w)) {
    gtk_container_forall(
        GTK_CONTAINER(w),
        [](GtkWidget* c, gpointer data) {
          WidgetsOf(c, *static_cast<std::vector<GtkWidget*>*>(data));
        },
        &out);
  }
}

// Every widget of every top-level window (UI thread only).
inline std::vector<GtkWidget*> AllWidgets() {
  std::vector<GtkWidget*> out;
  GList* top = gtk_window_list_toplevels();
  for (GList* l = top; l; l = l->next) WidgetsOf(GTK_WIDGET(l->data), out);
  g_list_free(top);
  return out;
}

// The window's web view, or null (UI thread only).
inline WebKitWebView* TheWebView() {
  for (GtkWidget* w : AllWidgets()) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
  }
  return nullptr;
}

// The web view's zoom level; -1 without one (UI thread only).
inline double ZoomLevel() {
  WebKitWebView* v = TheWebView();
  return v ? webkit_web_view_get_zoom_level(v) : -1;
}

}  // namespace vestrel::testing
