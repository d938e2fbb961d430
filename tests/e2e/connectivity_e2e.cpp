// The shell tells the app what the desktop knows of the network and of sleep, in a real
// window: a change of the network (the process's GNetworkMonitor) and a wake from sleep
// (logind's PrepareForSleep on the system bus). The test plays logind itself: its "system
// bus" is the private session bus of run-under-x.sh, on which it takes logind's name.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.h"
#include "tests/support/window_test.h"

namespace vestrel::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Events {
 public:
  void Add(shell::ConnectivityEvent e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  int Count(shell::ConnectivityEvent e) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto x : events_) n += x == e;
    return n;
  }
  bool WaitFor(shell::ConnectivityEvent e, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] {
      for (auto x : events_)
        if (x == e) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shell::ConnectivityEvent> events_;
};

// Runs fn on the main loop and waits for it.
void onMainLoop(std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } call{std::move(fn), {}, {}, false};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->fn();
        std::lock_guard lock(c->mu);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
}

void networkChanged(gboolean available) {
  g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", available);
}

// A window whose page has loaded, telling the test what the desktop reported.
class Connectivity : public testing::WindowTest {
 protected:
  void SetUp() override {
    Window().Title = "connectivity";
    Window().AssetHandler = [this](http::ResponseWriter& w, http::Request&) {
      Reports().Put("loaded", true);
      w.Header().Set("Content-Type", "text/html");
      (void)w.Write("<!doctype html><title>x</title>");
    };
    Window().OnConnectivityChange = [this](shell::ConnectivityEvent e) { events.Add(e); };
  }
  Events events;
};

TEST_F(Connectivity, ANetworkThatCameBackIsToldOnce) {
  Drive([&](shell::Context) {
    if (!Await("loaded", "the window never loaded its page")) return;
    // A network that went away is no news; one that came back is.
    const int told = events.Count(shell::ConnectivityEvent::NetworkChanged);
    onMainLoop([] {
      networkChanged(FALSE);
      networkChanged(TRUE);
    });
    if (events.Count(shell::ConnectivityEvent::NetworkChanged) != told + 1)
      Fail("a network that came back was not told exactly once");
  });
  // After the window is gone nothing is told any more.
  const int before = events.Count(shell::ConnectivityEvent::NetworkChanged);
  networkChanged(TRUE);
  EXPECT_EQ(events.Count(shell::ConnectivityEvent::NetworkChanged), before);
}

TEST_F(Connectivity, AWakeFromSleepIsTold) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(session) << "run under tests/e2e/run-under-x.sh: no session bus";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  Drive([&](shell::Context) {
    if (!Await("loaded", "the window never loaded its page")) return;
    // logind, as far as the shell can tell: its name on the bus, its signal.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return Fail(std::string("no bus: ") + (error ? error->message : "?"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!reply) return Fail(std::string("no name: ") + (error ? error->message : "?"));
    g_variant_unref(reply);
    // The shell subscribes once its own connection is up; say it until it has heard.
    bool woke = false;
    while (!woke && Clock::now() < Deadline()) {
      for (gboolean sleeping : {gboolean(TRUE), gboolean(FALSE)}) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForSleep",
                                      g_variant_new("(b)", sleeping), nullptr);
      }
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      woke = events.WaitFor(shell::ConnectivityEvent::Resumed, Clock::now() + 200ms);
    }
    g_object_unref(bus);
    if (!woke) Fail("a wake from sleep was never told");
  });
}

}  // namespace
}  // namespace vestrel::e2e
