// The shell's dialogs are dialogs to the window manager: transient for the window (so they
// stay above it and go with it) and without minimise or maximise buttons, which openbox and
// other window managers otherwise give any window that does not say what it allows.

#include <gtk/gtk.h>

#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

void onRealize(GtkWidget* widget, gpointer) {
  GdkWindow* w = gtk_widget_get_window(widget);
  if (!w) return;
  const bool resizable = gtk_window_get_resizable(GTK_WINDOW(widget));
  gdk_window_set_functions(
      w, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (resizable ? GDK_FUNC_RESIZE : 0)));
  gdk_window_set_decorations(
      w, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE | (resizable ? GDK_DECOR_RESIZEH : 0)));
}

}  // namespace

void MakeDialogOf(GtkWindow* dialog, GtkWindow* parent) {
  if (parent) gtk_window_set_transient_for(dialog, parent);
  gtk_window_set_type_hint(dialog, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(dialog, TRUE);
  if (gtk_widget_get_realized(GTK_WIDGET(dialog))) {
    onRealize(GTK_WIDGET(dialog), nullptr);
  } else {
    g_signal_connect(dialog, "realize", G_CALLBACK(onRealize), nullptr);
  }
}

}  // namespace vestrel::shell::gtk
