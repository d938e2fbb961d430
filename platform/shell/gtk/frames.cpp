// Frames of other origins and our origin. WebKit sends a custom scheme's subresource
// requests (images, scripts, styles) with no Origin, no Referer and no Sec-Fetch-Site, so
// the asset handler cannot tell a foreign frame's <img> from one of our own pages, and the
// app would answer it with the user's session. A content rule of the web view, which knows
// the frame a load comes from, stops such loads before they reach the scheme. Navigations
// and fetches carry Referer or Origin, and Serve judges those (MarkInitiator).
//
// A frame counts as ours by its URL. Frames without an address of their own (about:blank,
// srcdoc) cannot be told from those a foreign page makes, so they get no subresources of
// our origin either; blob: frames of our origin are ours. The shell's own page scripts
// carry nothing of the user's and stay loadable anywhere (in a foreign frame, their calls
// reject at once).

#include <cstdio>
#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

constexpr const char* kRules = R"json([{
  "trigger": {
    "url-filter": "^vestrel://app[/?#]",
    "resource-type": ["image", "style-sheet", "script", "font", "media", "svg-document", "ping",
                      "fetch", "websocket", "other"],
    "unless-frame-url": ["^vestrel://app[/?#]", "^blob:vestrel://app/"]
  },
  "action": {"type": "block"}
}, {
  "trigger": {"url-filter": "^vestrel://app/__vestrel/runtime\\.js"},
  "action": {"type": "ignore-previous-rules"}
}, {
  "trigger": {"url-filter": "^vestrel://app/__vestrel/ipc\\.js"},
  "action": {"type": "ignore-previous-rules"}
}])json";

struct Compiling {
  bool Done = false;
  ContentFilterPtr Filter;
  std::string Error;
};

void onSaved(GObject* store, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Compiling*>(data);
  GError* raw = nullptr;
  c->Filter.reset(webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &raw));
  GErrorPtr error(raw);
  if (!c->Filter) c->Error = error ? error->message : "?";
  c->Done = true;
}

}  // namespace

Result<void> InstallForeignFrameRules(WebKitUserContentManager* manager, const std::string& dir) {
  GObjectPtr<WebKitUserContentFilterStore> store(webkit_user_content_filter_store_new(dir.c_str()));
  GBytesPtr rules(g_bytes_new_static(kRules, std::char_traits<char>::length(kRules)));
  Compiling c;
  webkit_user_content_filter_store_save(store.get(), "perch-foreign-frames", rules.get(), nullptr,
                                        onSaved, &c);
  // Before the first page loads: a page must never run without the rule. Compiling takes
  // milliseconds and ends with a result either way.
  while (!c.Done) g_main_context_iteration(nullptr, TRUE);
  if (!c.Filter) return Fail("perch: content rules: " + c.Error);
  webkit_user_content_manager_add_filter(manager, c.Filter.get());
  return {};
}

}  // namespace vestrel::shell::gtk
