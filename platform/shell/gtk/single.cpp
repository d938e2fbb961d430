// One running copy per application id. Two copies on one profile would show two windows on
// the same pages and the same session, each writing the app's files from its own memory;
// a second launch brings the first copy's window to the front instead, as users expect of
// a desktop app started again from its menu entry.

#include "platform/shell/gtk/single.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/gtk/window.h"
#include "platform/shell/log.h"

namespace vestrel::shell::gtk {
namespace {

// What the first copy keeps for as long as it runs. Run may be called again in one process
// (tests do); the claim is made once per id and then serves the window of the latest Run.
struct Claim {
  std::string ID;
  GObjectPtr<GtkApplication> App;  // owns the id's name on the session bus
  Fd LockFd;                       // without a session bus: holds the lock file
  std::weak_ptr<State> Window;     // UI thread only
};
Claim* claim = nullptr;

// A later copy asked for us: the user wants the app's window.
void onActivate(GApplication*, gpointer) {
  if (!claim) return;
  auto state = claim->Window.lock();
  if (state && !state->Closed && state->Window) PresentWindow(state->Window);
}

// Where the lock file lives when there is no session bus to decide: the user's runtime
// folder, else a folder of the app's own in the configuration directory.
std::string lockFolder(const std::string& id) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
    return runtime;
  }
  GCharPtr dir(g_build_filename(g_get_user_config_dir(), id.c_str(), nullptr));
  g_mkdir_with_parents(dir.get(), 0700);
  return dir.get();
}

// True when no other copy holds the lock (or there is no lock file to be had: better two
// copies than none). The descriptor stays open, and the lock held, until the process ends.
bool takeLockFile(const std::string& id) {
  std::string path = lockFolder(id) + "/" + id + ".lock";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    Logf("no lock file %s: %s", path.c_str(), std::strerror(errno));
    return true;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  claim->LockFd = std::move(fd);
  return true;
}

// A registered application warns on the terminal when it is destroyed (GLib offers no
// way to unregister outside g_application_run); one that lost the claim lives on until the
// process, about to end, goes.
void keepUntilExit(GObjectPtr<GtkApplication> app) {
  // Never destroyed, not even by the exit handlers.
  static auto* kept = new std::vector<GObjectPtr<GtkApplication>>;
  kept->push_back(std::move(app));
}

}  // namespace

bool ClaimFirstCopy(const std::shared_ptr<State>& state, const std::string& id) {
  if (id.empty() || !g_application_id_is_valid(id.c_str())) return true;
  if (claim && claim->ID == id) {
    claim->Window = state;
    return true;
  }
  GObjectPtr<GtkApplication> owned(gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  GtkApplication* app = owned.get();
  GError* raw = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &raw)) {
    GErrorPtr error(raw);
    Logf("cannot register %s: %s", id.c_str(), error ? error->message : "?");
    return true;
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // The first copy raises its window; the call must be out before this process ends.
    g_application_activate(G_APPLICATION(app));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    keepUntilExit(std::move(owned));
    return false;
  }
  // Kept for the whole process, like the name.
  claim = new Claim{id, std::move(owned), Fd(), state};
  g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
  if (!g_application_get_dbus_connection(G_APPLICATION(app)) && !takeLockFile(id)) {
    // No bus to hand over on: another copy holds the lock and keeps its window as it is.
    g_signal_handlers_disconnect_by_func(app, reinterpret_cast<gpointer>(onActivate), nullptr);
    delete claim;
    claim = nullptr;
    return false;
  }
  return true;
}

GApplication* TheApplication() {
  if (!claim || !claim->App) return nullptr;
  GApplication* app = G_APPLICATION(claim->App.get());
  return g_application_get_dbus_connection(app) ? app : nullptr;
}

}  // namespace vestrel::shell::gtk
