// Pictures pasted from the clipboard. WebKitGTK 2.50 gives a page's paste event no file when
// the clipboard holds a picture (what screenshot tools put there) and no text; browsers
// deliver it as a PNG file. The shell keeps track of what the clipboard holds, and when it
// is a picture without text, hands the page the picture for the engine's paste (js/paste.js).
// Text paste stays the engine's own.

#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/menu.h"
#include "platform/shell/permissions.h"

namespace vestrel::shell::gtk {

class PastedPicture {
 public:
  // The clipboard's picture as base64 PNG, while it holds a picture and no text.
  std::string Base64PNG;
  // Counts clipboard changes, so an answer about an older content is dropped.
  unsigned Generation = 0;
};

namespace {

struct Reading {
  std::weak_ptr<State> Shell;
  unsigned Generation;
};

void onImage(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
  std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
  auto state = reading->Shell.lock();
  if (!state || state->Closed || !state->Paste) return;
  if (state->Paste->Generation != reading->Generation || !pixbuf) return;
  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) return;
  GCharPtr png(buffer);
  GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(png.get()), size));
  state->Paste->Base64PNG = base64.get();
}

void onTargets(GtkClipboard* clipboard, GdkAtom* targets, gint n, gpointer data) {
  std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
  auto state = reading->Shell.lock();
  if (!state || state->Closed || !state->Paste) return;
  if (state->Paste->Generation != reading->Generation) return;
  bool text = targets && gtk_targets_include_text(targets, n);
  bool image = targets && gtk_targets_include_image(targets, n, FALSE);
  if (!image || text) return;
  gtk_clipboard_request_image(clipboard, onImage, reading.release());
}

void readClipboard(State& s, GtkClipboard* clipboard) {
  if (!s.Paste) return;
  s.Paste->Base64PNG.clear();
  unsigned generation = ++s.Paste->Generation;
  gtk_clipboard_request_targets(clipboard, onTargets, new Reading{s.weak_from_this(), generation});
}

void onOwnerChange(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  if (auto state = LiveState(data)) readClipboard(*state, clipboard);
}

void run(State& s, const std::string& script) {
  webkit_web_view_evaluate_javascript(s.View, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Whether the picture goes to the page; when it does, the page is primed for the engine's
// paste that follows.
bool prime(State& s) {
  if (!s.View || !s.Paste || s.Paste->Base64PNG.empty()) return false;
  if (!IsOurURI(webkit_web_view_get_uri(s.View))) return false;
  run(s, "window.__perchPaste && window.__perchPaste.prime('" + s.Paste->Base64PNG + "')");
  return true;
}

bool isPasteKey(const GdkEventKey* key) {
  auto mods = key->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK);
  // By keyval whatever the layout: on a Russian one Ctrl+V arrives as Cyrillic «м».
  guint keyval = gdk_keyval_to_lower(key->keyval);
  if (mods == GDK_CONTROL_MASK) {
    if (keyval == GDK_KEY_v) return true;
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    bool isV = false;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                          GDK_KEY_v, &keys, &n)) {
      for (gint i = 0; i < n; ++i) isV = isV || keys[i].keycode == key->hardware_keycode;
      g_free(keys);
    }
    return isV;
  }
  return mods == GDK_SHIFT_MASK && (keyval == GDK_KEY_Insert || keyval == GDK_KEY_KP_Insert);
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* key, gpointer data) {
  auto state = LiveState(data);
  if (!state || !isPasteKey(key)) return FALSE;
  prime(*state);
  return FALSE;  // the page sees the key and the engine pastes, as ever
}

void onPasteItem(GSimpleAction*, GVariant*, gpointer data) {
  if (auto state = LiveState(data)) PasteFromClipboard(*state);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                       gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Paste || state->Paste->Base64PNG.empty()) return FALSE;
  // The stock item pastes inside the engine, out of the shell's reach: it is replaced by an
  // item of the shell's with the same label and place.
  guint at = 0;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next, ++at) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_PASTE) {
      continue;
    }
    GObjectPtr<GSimpleAction> action(g_simple_action_new("perch-paste", nullptr));
    ConnectWithState(action.get(), "activate", G_CALLBACK(onPasteItem), state);
    std::string label(ContextItemLabel(ContextItem::Paste));
    WebKitContextMenuItem* ours =
        webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()), label.c_str(), nullptr);
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(menu, ours, static_cast<gint>(at));
    break;
  }
  return FALSE;
}

}  // namespace

void PasteFromClipboard(State& state) {
  if (!state.View) return;
  prime(state);
  webkit_web_view_execute_editing_command(state.View, WEBKIT_EDITING_COMMAND_PASTE);
}

void InstallPaste(const std::shared_ptr<State>& state, WebKitWebView* view,
                  WebKitUserContentManager* manager) {
  state->Paste = std::make_shared<PastedPicture>();
  std::string script(PasteScript());
  UserScriptPtr pasteScript(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOurPages, nullptr));
  webkit_user_content_manager_add_script(manager, pasteScript.get());
  ConnectWithState(view, "key-press-event", G_CALLBACK(onKeyPress), state);
  ConnectWithState(view, "context-menu", G_CALLBACK(onContextMenu), state);
  // The view has no screen until it is in the window; the display's clipboard is the same.
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  ConnectWithState(clipboard, "owner-change", G_CALLBACK(onOwnerChange), state);
  readClipboard(*state, clipboard);
}

}  // namespace vestrel::shell::gtk
