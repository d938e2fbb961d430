// Files dropped on the page from the file manager. WebKitGTK 2.50 gives a page's drop event
// the files' addresses (text/uri-list) but no File, where browsers deliver the files
// themselves (its MiniBrowser shows the same). When a drag of local files that another
// program started reaches the window, the shell reads them (the user is handing them to the
// page) off the UI thread and primes the page (js/drop.js), which gives the page's drop
// handler the files on the engine's drop. A drag that starts in the web view itself is the
// page's own: its addresses are whatever the page wrote, and it reads no file.

#include "platform/shell/gtk/drop.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/file.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/page_scripts.h"
#include "platform/shell/permissions.h"

namespace vestrel::shell::gtk {
namespace {

// All the files of one drop together: a few photos of a task, never a film. Larger drops
// get the engine's drop as it is. Counted in bytes read, not in the sizes the files claim
// (a file that grows, a /proc file that says 0).
constexpr uint64_t kMaxDropBytes = 64 << 20;

struct Drops {
  std::weak_ptr<State> Shell;
  // The drag whose files are read (held, so that a later drag cannot come with the same
  // address), its addresses, and the script that hands them to the page on the drop (empty
  // when they could not be read).
  GObjectPtr<GdkDragContext> Context;
  std::string URIs;
  unsigned Generation = 0;
  bool Reading = false;
  bool Dropped = false;  // the drop came while the files were still being read
  std::string Prime;
};

// The files behind paths as the page gets them; null when one is not a readable regular
// file or they are too large together. Any thread.
std::optional<nlohmann::json> readFiles(const std::vector<std::string>& paths) {
  nlohmann::json files = nlohmann::json::array();
  uint64_t left = kMaxDropBytes;
  for (const auto& path : paths) {
    auto bytes = readWholeFile(path, {.MaxBytes = left});
    if (!bytes) return std::nullopt;
    left -= bytes->size();
    const auto* data = reinterpret_cast<const guchar*>(bytes->data());
    GCharPtr kind(g_content_type_guess(path.c_str(), data, bytes->size(), nullptr));
    GCharPtr mime(g_content_type_get_mime_type(kind.get()));
    GCharPtr name(g_path_get_basename(path.c_str()));
    GCharPtr base64(g_base64_encode(data, bytes->size()));
    files.push_back({{"name", name.get()},
                     {"type", mime ? mime.get() : "application/octet-stream"},
                     {"data", base64.get()}});
  }
  return files;
}

void run(State& s, const std::string& script) {
  webkit_web_view_evaluate_javascript(s.View, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// On the UI thread, once the files are read (prime empty: they could not be).
void onFilesRead(Drops& drops, State& s, unsigned generation, std::string prime) {
  if (drops.Generation != generation || !drops.Reading) return;
  drops.Reading = false;
  drops.Prime = std::move(prime);
  if (!drops.Dropped) return;  // handed over on the drop
  drops.Dropped = false;
  if (!s.View || !IsOurURI(webkit_web_view_get_uri(s.View))) return;
  // The page holds the engine's drop until it hears how the reading ended.
  run(s, drops.Prime.empty() ? PageCallScript(kDropEntry, "settle", nlohmann::json::array())
                             : drops.Prime);
  drops.Prime.clear();
}

// Before WebKit's own handler: WebKit asks for the drag's data as it enters the window. The
// files are read then, once per drag, and handed over only on the drop.

void onDataReceived(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                    guint, gpointer p) {
  const auto& drops = PartOf<Drops>(p);
  auto state = LiveState(drops->Shell);
  if (!state || !state->View) return;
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
  drops->Reading = false;
  drops->Dropped = false;
  unsigned generation = ++drops->Generation;
  // A drag that started in this process is the web view's own, started by the page: files
  // reach a page only from a drag another program started.
  if (gtk_drag_get_source_widget(context)) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    GCharPtr path(g_filename_from_uri(*u, nullptr, nullptr));
    if (!path) return;
    paths.emplace_back(path.get());
  }
  drops->Reading = true;
  std::weak_ptr<State> weak = state;
  std::weak_ptr<Drops> weakDrops = drops;
  bool posted =
      state->Work->Post(Lane::Requests, [weak, weakDrops, generation, paths = std::move(paths)] {
        auto files = readFiles(paths);
        std::string prime;
        if (files) prime = PageCallScript(kDropEntry, "prime", nlohmann::json::array({*files}));
        auto shell = weak.lock();
        if (!shell) return;
        shell->UI->Post([weak, weakDrops, generation, prime = std::move(prime)]() mutable {
          auto live = weak.lock();
          auto box = weakDrops.lock();  // gone with the view
          if (!live || live->Closed || !live->View || !box) return;
          onFilesRead(*box, *live, generation, std::move(prime));
        });
      });
  if (!posted) drops->Reading = false;
}

// Before WebKit's own handler, which passes the drop to the page after the script: both go
// to the page's process in order.
gboolean onDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer p) {
  const auto& drops = PartOf<Drops>(p);
  auto state = LiveState(drops->Shell);
  if (!state || !state->View) return FALSE;
  if (drops->Context.get() != context) return FALSE;
  if (!IsOurURI(webkit_web_view_get_uri(state->View))) return FALSE;
  if (drops->Reading) {
    // Still reading: the page holds the engine's drop until the files come.
    drops->Dropped = true;
    run(*state, PageCallScript(kDropEntry, "expect", nlohmann::json::array()));
    return FALSE;
  }
  if (drops->Prime.empty()) return FALSE;
  run(*state, drops->Prime);
  drops->Prime.clear();
  return FALSE;
}

}  // namespace

void InstallDrop(const std::shared_ptr<State>& state, WebKitWebView* view) {
  auto drops = std::make_shared<Drops>(Drops{state, {}, {}, 0, false, false, {}});
  ConnectWithPart(view, "drag-data-received", G_CALLBACK(onDataReceived), drops);
  ConnectWithPart(view, "drag-drop", G_CALLBACK(onDrop), drops);
}

}  // namespace vestrel::shell::gtk
