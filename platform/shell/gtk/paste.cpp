// Pictures pasted from the clipboard. WebKitGTK 2.50 gives a page's paste event no file when
// the clipboard holds a picture (what screenshot tools put there) and no text; browsers
// deliver it as a PNG file. The shell keeps track of what the clipboard offers (its types
// only: any program can put a picture there, and nobody may have to pay for it unpasted), and
// when the user pastes a picture without text, reads it, converts it off the UI thread within
// a pixel limit and hands it to the page for the engine's paste (js/paste.js).
// Text paste stays the engine's own.

#include "platform/shell/gtk/paste.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/menu.h"
#include "platform/shell/page_scripts.h"
#include "platform/shell/pasted_picture.h"
#include "platform/shell/permissions.h"

namespace vestrel::shell::gtk {

class PastedPicture {
 public:
  // The type to read the clipboard's picture in, while it holds one and no text.
  std::optional<std::string> Type;
  // Counts clipboard changes, so an answer about an older content is dropped.
  unsigned Generation = 0;
  // Counts pastes of a picture: only the newest one's picture goes to the page.
  unsigned Pastes = 0;
  // The last picture converted, as base64 PNG, for pasting it again (empty: none).
  unsigned ConvertedGeneration = 0;
  std::string Base64PNG;
};

namespace {

struct Reading {
  std::weak_ptr<State> Shell;
  unsigned Generation;
  unsigned Paste = 0;
};

void run(State& s, const std::string& script) {
  webkit_web_view_evaluate_javascript(s.View, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void note(State&, const std::string& what) {
  Log(what);
}

// The picture as the page gets it, or why not. Any thread.
struct Converted {
  std::string Base64PNG;
  std::string Refused;  // the diagnostic log's line, when it was too large
};

std::string base64(const char* data, size_t size) {
  GCharPtr text(g_base64_encode(reinterpret_cast<const guchar*>(data), size));
  return text.get();
}

Converted convert(const std::string& type, const std::string& bytes) {
  Converted out;
  if (bytes.size() > kMaxPastedBytes) {
    out.Refused = PictureTooLongNote(bytes.size());
    return out;
  }
  if (type == "image/png") {
    // As it is: the page decodes it itself, once its header shows that it fits.
    auto size = PNGSize(bytes);
    if (!size) return out;
    if (!PastedPictureFits(size->Width, size->Height)) {
      out.Refused = PictureTooLargeNote(size->Width, size->Height);
    } else {
      out.Base64PNG = base64(bytes.data(), bytes.size());
    }
    return out;
  }
  GError* error = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_mime_type(type.c_str(), &error));
  if (!loader) {
    g_clear_error(&error);
    return out;
  }
  // Told before any pixel is decoded: a picture too large is decoded at the smallest size
  // the format allows, and dropped.
  PictureSize size;
  auto onSize = +[](GdkPixbufLoader* l, gint width, gint height, gpointer data) {
    *static_cast<PictureSize*>(data) = {width, height};
    if (!PastedPictureFits(width, height)) gdk_pixbuf_loader_set_size(l, 1, 1);
  };
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onSize), &size);
  const auto* data = reinterpret_cast<const guchar*>(bytes.data());
  bool fed = true;
  for (size_t at = 0; fed && at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at, 64 * 1024);
    fed = gdk_pixbuf_loader_write(loader.get(), data + at, n, &error);
    at += n;
    // A JPEG tells its size from its first bytes: one too large is fed no further.
    if (size.Width != 0 && !PastedPictureFits(size.Width, size.Height)) break;
  }
  // A drawing tells its size here, and is drawn at 1x1 when too large.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  g_signal_handlers_disconnect_by_data(loader.get(), &size);
  g_clear_error(&error);
  if (size.Width != 0 && !PastedPictureFits(size.Width, size.Height)) {
    out.Refused = PictureTooLargeNote(size.Width, size.Height);
    return out;
  }
  GdkPixbuf* pixbuf = fed && closed ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pixbuf) return out;
  gchar* buffer = nullptr;
  gsize length = 0;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr)) {
    GCharPtr png(buffer);
    out.Base64PNG = base64(png.get(), length);
  }
  return out;
}

// On the UI thread: the page's held paste gets the picture, or none.
void deliver(State& s, unsigned generation, unsigned paste, const Converted& picture) {
  if (!s.View || !s.Paste || !IsOurURI(webkit_web_view_get_uri(s.View))) return;
  if (!picture.Refused.empty()) note(s, picture.Refused);
  if (s.Paste->Pastes != paste) return;  // a later paste speaks for the page now
  if (picture.Base64PNG.empty() || s.Paste->Generation != generation) {
    run(s, PageCallScript(kPasteEntry, "settle", nlohmann::json::array()));
    return;
  }
  s.Paste->ConvertedGeneration = generation;
  s.Paste->Base64PNG = picture.Base64PNG;
  run(s, PageCallScript(kPasteEntry, "prime", nlohmann::json::array({s.Paste->Base64PNG})));
}

void onContents(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
  std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
  auto state = reading->Shell.lock();
  if (!state || state->Closed || !state->Paste) return;
  const guchar* bytes = selection ? gtk_selection_data_get_data(selection) : nullptr;
  gint length = selection ? gtk_selection_data_get_length(selection) : -1;
  std::string type = state->Paste->Type.value_or("");
  if (!bytes || length <= 0 || type.empty()) {
    deliver(*state, reading->Generation, reading->Paste, {});
    return;
  }
  std::string copy(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  std::weak_ptr<State> weak = state;
  unsigned generation = reading->Generation, paste = reading->Paste;
  bool posted = state->Work->Post(
      Lane::Requests, [weak, generation, paste, type = std::move(type), copy = std::move(copy)] {
        Converted picture = convert(type, copy);
        if (auto shell = weak.lock()) {
          shell->UI->Post([weak, generation, paste, picture = std::move(picture)] {
            auto live = weak.lock();
            if (live && !live->Closed) deliver(*live, generation, paste, picture);
          });
        }
      });
  if (!posted) deliver(*state, generation, paste, {});
}

void onTargets(GtkClipboard*, GdkAtom* targets, gint n, gpointer data) {
  std::unique_ptr<Reading> reading(static_cast<Reading*>(data));
  auto state = reading->Shell.lock();
  if (!state || state->Closed || !state->Paste) return;
  if (state->Paste->Generation != reading->Generation) return;
  std::vector<std::string> types;
  for (gint i = 0; targets && i < n; ++i) {
    GCharPtr name(gdk_atom_name(targets[i]));
    if (name) types.emplace_back(name.get());
  }
  bool text = targets && gtk_targets_include_text(targets, n);
  state->Paste->Type = PastedPictureType(types, text);
}

void readTypes(State& s, GtkClipboard* clipboard) {
  if (!s.Paste) return;
  s.Paste->Type.reset();
  s.Paste->Base64PNG.clear();
  unsigned generation = ++s.Paste->Generation;
  gtk_clipboard_request_targets(clipboard, onTargets, new Reading{s.weak_from_this(), generation});
}

void onOwnerChange(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  if (auto state = LiveState(data)) readTypes(*state, clipboard);
}

// Whether the paste that follows is a picture's for the page; when it is, the page is told
// to hold the engine's paste for it, and the picture is read.
bool prime(State& s) {
  if (!s.View || !s.Paste || !s.Paste->Type) return false;
  if (!IsOurURI(webkit_web_view_get_uri(s.View))) return false;
  unsigned paste = ++s.Paste->Pastes;
  run(s, PageCallScript(kPasteEntry, "expect", nlohmann::json::array()));
  if (s.Paste->ConvertedGeneration == s.Paste->Generation && !s.Paste->Base64PNG.empty()) {
    run(s, PageCallScript(kPasteEntry, "prime", nlohmann::json::array({s.Paste->Base64PNG})));
    return true;
  }
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern(s.Paste->Type->c_str(), FALSE),
                                 onContents,
                                 new Reading{s.weak_from_this(), s.Paste->Generation, paste});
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
  if (!state || !state->Paste || !state->Paste->Type) return FALSE;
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

void InstallPaste(const std::shared_ptr<State>& state, WebKitWebView* view) {
  state->Paste = std::make_shared<PastedPicture>();
  ConnectWithState(view, "key-press-event", G_CALLBACK(onKeyPress), state);
  ConnectWithState(view, "context-menu", G_CALLBACK(onContextMenu), state);
  // The view has no screen until it is in the window; the display's clipboard is the same.
  GtkClipboard* clipboard =
      gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  ConnectWithState(clipboard, "owner-change", G_CALLBACK(onOwnerChange), state);
  readTypes(*state, clipboard);
}

}  // namespace vestrel::shell::gtk
