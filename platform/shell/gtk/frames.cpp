// Frames of other origins and our origin. WebKit sends a custom scheme's requests with no
// Origin, Referer or Sec-Fetch-Site for subresources (images, scripts, styles) and for every
// navigation, so the asset handler cannot tell a foreign frame's request from one of our
// own pages, and the app would answer it with the user's session. Content rules of the web
// view know the frame a load is for, and decide before anything reaches the scheme:
// - Subresources and fetches of our origin load only into frames whose address is ours.
// - Documents of our origin load into child frames only under the shell's ticket paths
//   (tickets.h), where the frame's own ancestors decide whether the document is ours; the
//   compatibility script sends our pages' own frames that way. So a plain navigation that
//   reaches the scheme is the window's own.
// - A frame that shows another origin's document (or one without an address of its own,
//   srcdoc) cannot even take a ticket: its page would be gone when the proof asks who the
//   ancestors are, and the answer would be ours.
// - A document another origin's frame got of ours keeps its ticket's address; nothing of
//   our origin loads into it.
//
// What the rules can see, as WebKitGTK 2.50 behaves: a document load's frame URL is the
// frame's current document (about:blank for a new frame, whoever made it), so a new frame's
// first document needs the ancestors' word; "load-context" tells a child frame from the
// window; the "modify-headers" and "redirect" actions never touch a custom scheme's loads,
// and a URL filter may not hold "|".
//
// A frame counts as ours by its URL; blob: frames of our origin are ours. The shell's own
// page scripts carry nothing of the user's and stay loadable anywhere (in a foreign frame,
// their calls reject at once).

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
  "trigger": {
    "url-filter": "^vestrel://app[/?#]",
    "resource-type": ["image", "style-sheet", "script", "font", "media", "svg-document", "ping",
                      "fetch", "websocket", "other", "document"],
    "if-frame-url": ["^vestrel://app/__vestrel/away/"]
  },
  "action": {"type": "block"}
}, {
  "trigger": {"url-filter": "^vestrel://app[/?#]", "resource-type": ["document"],
              "load-context": ["child-frame"]},
  "action": {"type": "block"}
}, {
  "trigger": {"url-filter": "^vestrel://app/__vestrel/frame[/?]",
              "resource-type": ["document"], "load-context": ["child-frame"]},
  "action": {"type": "ignore-previous-rules"}
}, {
  "trigger": {"url-filter": "^vestrel://app/__vestrel/go/",
              "resource-type": ["document"], "load-context": ["child-frame"]},
  "action": {"type": "ignore-previous-rules"}
}, {
  "trigger": {"url-filter": "^vestrel://app/__vestrel/away/",
              "resource-type": ["document"], "load-context": ["child-frame"]},
  "action": {"type": "ignore-previous-rules"}
}, {
  "trigger": {"url-filter": "^vestrel://app[/?#]", "resource-type": ["document"],
              "load-context": ["child-frame"],
              "unless-frame-url": ["^vestrel://app[/?#]", "^about:blank$"]},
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
