// Text on the clipboard that older X programs (terminals, xterm-era tools) offer only under
// X's own names (UTF8_STRING, STRING, TEXT, COMPOUND_TEXT) reaches navigator.clipboard: the
// engine's clipboard reading takes only types named as MIME types, so it read such text as
// empty where a browser gives the text. The engine also refuses a read during which the
// clipboard changed, so the text cannot be offered anew when a page asks: when the window
// gets the focus (the user comes from the program they copied in), or the clipboard changes
// while it has the focus, the shell reads such text and offers it again under every name,
// text/plain;charset=utf-8 included. Only such text: other clipboards stay their owner's.

#include "platform/shell/gtk/clipboard_text.h"

#include <cstring>

#include "platform/shell/gtk/gobject.h"

namespace vestrel::shell::gtk {
namespace {

bool isMIMEText(const char* name) {
  return g_str_has_prefix(name, "text/plain");
}

bool isXText(const char* name) {
  return std::strcmp(name, "UTF8_STRING") == 0 || std::strcmp(name, "STRING") == 0 ||
         std::strcmp(name, "TEXT") == 0 || std::strcmp(name, "COMPOUND_TEXT") == 0;
}

void onText(GtkClipboard* clipboard, const gchar* text, gpointer) {
  if (!text) return;
  gtk_clipboard_set_text(clipboard, text, -1);
  // The program it came from no longer holds it: a clipboard manager keeps it past our end.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

void onTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint count, gpointer) {
  bool mime = false, x = false;
  for (gint i = 0; i < count; ++i) {
    GCharPtr name(gdk_atom_name(atoms[i]));
    if (!name) continue;
    mime = mime || isMIMEText(name.get());
    x = x || isXText(name.get());
  }
  if (x && !mime) gtk_clipboard_request_text(clipboard, onText, nullptr);
}

// Text GTK offers (ours, once offered anew, or a page's copy) carries the MIME types, so
// this ends at the targets there.
void check(GtkWidget* window) {
  GtkClipboard* clipboard = gtk_widget_get_clipboard(window, GDK_SELECTION_CLIPBOARD);
  if (clipboard) gtk_clipboard_request_targets(clipboard, onTargets, nullptr);
}

gboolean onFocusIn(GtkWidget* window, GdkEvent*, gpointer) {
  check(window);
  return FALSE;
}

void onOwnerChange(GtkClipboard*, GdkEvent*, gpointer window) {
  if (gtk_window_is_active(GTK_WINDOW(window))) check(GTK_WIDGET(window));
}

}  // namespace

void InstallClipboardText(GtkWindow* window) {
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), nullptr);
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window), GDK_SELECTION_CLIPBOARD);
  g_signal_connect_object(clipboard, "owner-change", G_CALLBACK(onOwnerChange), window,
                          GConnectFlags{});
}

}  // namespace vestrel::shell::gtk
