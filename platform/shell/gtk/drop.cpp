// Files dropped on the page from the file manager. WebKitGTK 2.50 gives a page's drop event
// the files' addresses (text/uri-list) but no File, where browsers deliver the files
// themselves (its MiniBrowser shows the same). When a drag of local files reaches the
// window, the shell reads them (the user is handing them to the page) and primes the page
// (js/drop.js), which gives the page's drop handler the files on the engine's drop.

#include <sys/stat.h>

#include <glib/gstdio.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/ipc.h"
#include "platform/shell/permissions.h"

namespace vestrel::shell::gtk {
namespace {

// All the files of one drop together: a few photos of a task, never a film. Larger drops
// get the engine's drop as it is.
constexpr goffset kMaxDropBytes = 64 << 20;

struct Drops {
  std::weak_ptr<State> Shell;
  // The drag whose files were read (held, so that a later drag cannot come with the same
  // address), its addresses, and the script that hands them to the page on the drop.
  GObjectPtr<GdkDragContext> Context;
  std::string URIs;
  std::string Prime;
};

// The files behind uris as the page gets them; null when one is not a readable local file
// or they are too large together.
std::optional<nlohmann::json> readFiles(gchar** uris) {
  nlohmann::json files = nlohmann::json::array();
  goffset total = 0;
  for (gchar** u = uris; *u; ++u) {
    GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
    if (!path) return std::nullopt;
    GStatBuf st;
    if (g_stat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    total += st.st_size;
    if (total > kMaxDropBytes) return std::nullopt;
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.get(), &contents, &length, nullptr)) return std::nullopt;
    GCharPtr bytes(contents);
    GCharPtr kind(g_content_type_guess(path.get(), reinterpret_cast<const guchar*>(contents),
                                       length, nullptr));
    GCharPtr mime(g_content_type_get_mime_type(kind.get()));
    GCharPtr name(g_path_get_basename(path.get()));
    GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(contents), length));
    files.push_back({{"name", name.get()},
                     {"type", mime ? mime.get() : "application/octet-stream"},
                     {"data", base64.get()}});
  }
  return files;
}

// Before WebKit's own handler: WebKit asks for the drag's data as it enters the window. The
// files are read then, once per drag, and handed over only on the drop.
void onDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                    guint, gpointer p) {
  auto* drops = static_cast<Drops*>(p);
  auto state = drops->Shell.lock();
  if (!state || state->Closed || !state->View) return;
  if (!IsOurURI(webkit_web_view_get_uri(state->View))) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (!uris) return;
  std::unique_ptr<gchar*, decltype(&g_strfreev)> owned(uris, &g_strfreev);
  // Where the files lie stays in the shell: a browser tells a page their names only.
  std::string list;
  for (gchar** u = uris; *u; ++u) {
    list += *u;
    list += '\n';
  }
  if (list.empty() || (drops->Context.get() == context && drops->URIs == list)) return;
  drops->Context = GObjectPtr<GdkDragContext>(GDK_DRAG_CONTEXT(g_object_ref(context)));
  drops->URIs = list;
  drops->Prime.clear();
  auto files = readFiles(uris);
  if (!files) return;
  drops->Prime = "window.__perchDrop && window.__perchDrop.prime(" + ScriptJSON(*files) + ")";
}

// Before WebKit's own handler, which passes the drop to the page after the script: both go
// to the page's process in order.
gboolean onDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer p) {
  auto* drops = static_cast<Drops*>(p);
  auto state = drops->Shell.lock();
  if (!state || state->Closed || !state->View) return FALSE;
  if (drops->Context.get() != context || drops->Prime.empty()) return FALSE;
  if (!IsOurURI(webkit_web_view_get_uri(state->View))) return FALSE;
  webkit_web_view_evaluate_javascript(state->View, drops->Prime.data(),
                                      static_cast<gssize>(drops->Prime.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  drops->Prime.clear();
  return FALSE;
}

}  // namespace

void InstallDrop(const std::shared_ptr<State>& state, WebKitWebView* view,
                 WebKitUserContentManager* manager) {
  std::string script(DropScript());
  UserScriptPtr dropScript(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOurPages, nullptr));
  webkit_user_content_manager_add_script(manager, dropScript.get());
  auto* drops = new Drops{state, {}, {}, {}};
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onDataReceived), drops);
  g_signal_connect_data(
      view, "drag-drop", G_CALLBACK(onDrop), drops,
      [](gpointer p, GClosure*) { delete static_cast<Drops*>(p); }, GConnectFlags{});
}

}  // namespace vestrel::shell::gtk
