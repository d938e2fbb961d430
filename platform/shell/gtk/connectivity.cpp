// What the desktop knows before any request fails: the network came back or changed, the
// computer woke up. Either may mean a server that was out of reach is back (or one that
// was there is gone), so the app hears of it at once instead of at its next check.

#include "platform/shell/gtk/connectivity.h"

#include <gio/gio.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/log.h"

namespace vestrel::shell::gtk {

class ConnectivityWatch {
 public:
  explicit ConnectivityWatch(std::function<void(ConnectivityEvent)> hook)
      : hook_(std::move(hook)), cancel_(g_cancellable_new()) {
    monitor_ = g_network_monitor_get_default();  // the process's own; not ours to release
    if (monitor_) {
      networkHandler_ =
          g_signal_connect(monitor_, "network-changed", G_CALLBACK(onNetworkChanged), this);
    }
    // Without a system bus (containers, some test setups) there is no sleep to hear of.
    g_bus_get(G_BUS_TYPE_SYSTEM, cancel_.get(), onBus, this);
  }

  ~ConnectivityWatch() {
    // A bus that is still on its way finds the cancellation and never touches this.
    g_cancellable_cancel(cancel_.get());
    if (monitor_ && networkHandler_) g_signal_handler_disconnect(monitor_, networkHandler_);
    if (bus_ && sleepSubscription_)
      g_dbus_connection_signal_unsubscribe(bus_.get(), sleepSubscription_);
  }

  ConnectivityWatch(const ConnectivityWatch&) = delete;
  ConnectivityWatch& operator=(const ConnectivityWatch&) = delete;

 private:
  void tell(ConnectivityEvent event) {
    try {
      hook_(event);
    } catch (const std::exception& e) {
      Logf("OnConnectivityChange failed: %s", e.what());
    } catch (...) {
      Logf("OnConnectivityChange failed");
    }
  }

  // Emitted for every change of the routes; a network that went away is no news to a
  // server that is still there, one that came or changed may be.
  static void onNetworkChanged(GNetworkMonitor*, gboolean available, gpointer self) {
    if (available) static_cast<ConnectivityWatch*>(self)->tell(ConnectivityEvent::NetworkChanged);
  }

  static void onBus(GObject*, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &raw);
    GErrorPtr error(raw);
    if (!bus) return;  // cancelled (the watch is gone) or no system bus
    auto* self = static_cast<ConnectivityWatch*>(data);
    self->bus_.reset(bus);
    // Only logind itself may say so: the sender is its well-known name.
    self->sleepSubscription_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, self,
        nullptr);
  }

  // PrepareForSleep(true) before the computer sleeps, (false) once it is awake again.
  static void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = FALSE;
    g_variant_get(parameters, "(b)", &sleeping);
    if (!sleeping) static_cast<ConnectivityWatch*>(self)->tell(ConnectivityEvent::Resumed);
  }

  std::function<void(ConnectivityEvent)> hook_;
  GObjectPtr<GCancellable> cancel_;
  GNetworkMonitor* monitor_ = nullptr;
  gulong networkHandler_ = 0;
  GObjectPtr<GDBusConnection> bus_;
  guint sleepSubscription_ = 0;
};

std::shared_ptr<ConnectivityWatch> WatchConnectivity(std::function<void(ConnectivityEvent)> hook) {
  return std::make_shared<ConnectivityWatch>(std::move(hook));
}

}  // namespace vestrel::shell::gtk
