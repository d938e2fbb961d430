// The window comes back as the user left it: its size, whether it was maximised, the zoom.
// Kept in $XDG_STATE_HOME/<app id>/window.json, written whole to a temporary file and
// renamed over the old one, so a crash mid-write leaves the previous file, never half of one.

#include "platform/shell/gtk/window_state.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include "platform/base/file.h"
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/window_memory.h"

namespace vestrel::shell::gtk {

// What the window remembers for the next start, and its write that waits for the sizes to
// settle.
struct KeptWindow {
  WindowMemory Memory;
  guint PendingWrite = 0;  // the timeout's source; 0: none
};

namespace {

constexpr const char* kFileName = "window.json";
// Resizing sends a stream of sizes; the file is written once they settle.
constexpr guint kSettleMs = 800;

// Callers check that appID is not empty first: g_build_filename skips an empty element, which
// would put window.json straight in the shared state directory.
std::string memoryPath(const std::string& appID) {
  GCharPtr path(g_build_filename(g_get_user_state_dir(), appID.c_str(), kFileName, nullptr));
  return path.get();
}

void write(State& s) {
  if (!s.Kept || s.AppID.empty()) return;
  std::string path = memoryPath(s.AppID);
  std::string dir = path.substr(0, path.rfind('/'));
  if (makeDirs(dir, 0700)) {
    Logf("cannot make %s", dir.c_str());
    return;
  }
  if (auto saved = replaceFile(path, WindowMemoryJSON(s.Kept->Memory)); !saved) {
    Logf("cannot save the window's state: %s", saved.error().Message().c_str());
  }
}

struct Pending {
  std::weak_ptr<State> Shell;
};

void writeSoon(State& s) {
  if (s.Kept->PendingWrite) return;
  s.Kept->PendingWrite = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kSettleMs,
      [](gpointer data) {
        auto state = static_cast<Pending*>(data)->Shell.lock();
        if (state) state->Kept->PendingWrite = 0;
        if (state && !state->Closed) write(*state);
        return G_SOURCE_REMOVE;
      },
      new Pending{s.weak_from_this()}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void cancelWrite(KeptWindow& kept) {
  if (kept.PendingWrite) g_source_remove(kept.PendingWrite);
  kept.PendingWrite = 0;
}

// Only a window in its normal state tells the size to come back to: a maximised one's size
// is the screen's.
void noteSize(State& s) {
  if (!s.Window || !s.Kept) return;
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(s.Window));
  GdkWindowState flags = gdkWindow ? gdk_window_get_state(gdkWindow) : GdkWindowState(0);
  if (flags & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
               GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED)) {
    return;
  }
  int width = 0, height = 0;
  gtk_window_get_size(s.Window, &width, &height);
  if (width <= 0 || height <= 0) return;
  WindowMemory& memory = s.Kept->Memory;
  if (width == memory.Width && height == memory.Height) return;
  memory.Width = width;
  memory.Height = height;
  writeSoon(s);
}

// FALSE lets GTK's own handling of the event go on.
gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  if (auto state = LiveState(data)) noteSize(*state);
  return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Kept) return FALSE;
  // Minimising says nothing about how the window should open next time.
  if (!(event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) return FALSE;
  bool maximised = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  if (maximised != state->Kept->Memory.Maximised) {
    state->Kept->Memory.Maximised = maximised;
    writeSoon(*state);
  }
  return FALSE;
}

void onZoom(GObject* view, GParamSpec*, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Kept) return;
  double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view));
  if (zoom == state->Kept->Memory.Zoom) return;
  state->Kept->Memory.Zoom = zoom;
  writeSoon(*state);
}

}  // namespace

GdkRectangle WorkArea(GtkWindow* window) {
  GdkRectangle area{0, 0, 0, 0};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Some displays, Wayland ones among them, name no primary monitor, so the first one stands in.
  // With no monitor at all the area stays all zeros, which RestoreWindowState passes on as an
  // unknown size.
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

ScreenRoom RoomFor(GtkWindow* window) {
  GdkRectangle area = WorkArea(window);
  bool known = true;
#ifdef GDK_WINDOWING_WAYLAND
  known = !GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#endif
  return RoomForWindow(area.width, area.height, known);
}

void RestoreWindowState(const std::shared_ptr<State>& state) {
  if (state->AppID.empty() || !state->Window || !state->View) return;
  int width = 0, height = 0;
  gtk_window_get_default_size(state->Window, &width, &height);
  auto kept = std::make_shared<KeptWindow>();
  WindowMemory* memory = &kept->Memory;
  memory->Width = width;
  memory->Height = height;

  std::string path = memoryPath(state->AppID);
  gchar* contents = nullptr;
  gsize length = 0;
  if (g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    GCharPtr owned(contents);
    if (auto remembered = ParseWindowMemory(std::string_view(contents, length))) {
      ScreenRoom room = RoomFor(state->Window);
      int minWidth = 0, minHeight = 0;
      gtk_widget_get_size_request(GTK_WIDGET(state->View), &minWidth, &minHeight);
      *memory = FitToScreen(*remembered, room.Width, room.Height, std::max(minWidth, 0),
                            std::max(minHeight, 0));
      gtk_window_set_default_size(state->Window, memory->Width, memory->Height);
      if (memory->Maximised) gtk_window_maximize(state->Window);
      webkit_web_view_set_zoom_level(state->View, memory->Zoom);
    } else {
      Logf("ignoring %s: not a window state this version reads", path.c_str());
    }
  }
  state->Kept = std::move(kept);

  ConnectWithState(state->Window, "configure-event", G_CALLBACK(onConfigure), state);
  ConnectWithState(state->Window, "window-state-event", G_CALLBACK(onWindowState), state);
  ConnectWithState(state->View, "notify::zoom-level", G_CALLBACK(onZoom), state);
}

void SaveWindowState(State& state) {
  if (!state.Kept) return;
  cancelWrite(*state.Kept);
  noteSize(state);
  cancelWrite(*state.Kept);
  write(state);
}

}  // namespace vestrel::shell::gtk
