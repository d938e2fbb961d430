// The shell's dialogs are dialogs to the window manager: transient for the window (so they
// stay above it and go with it) and without minimise or maximise buttons, which openbox and
// other window managers otherwise give any window that does not say what it allows.

#include "platform/shell/gtk/dialogs.h"

#include <utility>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {
namespace {

// The function and decoration masks name everything the window manager may offer, so minimise and
// maximise are refused by being left out. A fixed-size dialog gets move and close, with a border
// and a title; a resizable one gets the resize function and handle as well.
void onRealize(GtkWidget* widget, gpointer) {
  GdkWindow* w = gtk_widget_get_window(widget);
  if (!w) return;
  const bool resizable = gtk_window_get_resizable(GTK_WINDOW(widget));
  gdk_window_set_functions(
      w, GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE | (resizable ? GDK_FUNC_RESIZE : 0)));
  gdk_window_set_decorations(
      w, GdkWMDecoration(GDK_DECOR_BORDER | GDK_DECOR_TITLE | (resizable ? GDK_DECOR_RESIZEH : 0)));
}

// The common end of NewDialog and NewQuestion. The size is fixed before MakeModalDialogOf, because
// onRealize reads it to choose the masks.
GtkDialog* finish(GtkWidget* widget, GtkWindow* parent,
                  std::initializer_list<DialogButton> buttons) {
  auto* dialog = GTK_DIALOG(widget);
  for (const DialogButton& b : buttons) gtk_dialog_add_button(dialog, b.Label, b.Response);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  MakeModalDialogOf(GTK_WINDOW(dialog), parent);
  return dialog;
}

using Answered = std::function<void(int)>;

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  // Taken out: destroying the dialog releases this handler's data.
  Answered answered = std::move(*static_cast<Answered*>(data));
  // answered may itself bring the dialog down, for example by closing its parent; this reference
  // keeps the pointer valid for the destroy below.
  GObjectPtr<GtkDialog> held(Ref(dialog));
  // Runs before the destroy, so the callback can still read the dialog's widgets.
  if (answered) answered(response);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void MakeDialogOf(GtkWindow* dialog, GtkWindow* parent) {
  if (parent) gtk_window_set_transient_for(dialog, parent);
  gtk_window_set_type_hint(dialog, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(dialog, TRUE);
  // The masks are set on the GdkWindow, which exists only once the widget is realized: at once if
  // it already is, otherwise from the signal.
  if (gtk_widget_get_realized(GTK_WIDGET(dialog))) {
    onRealize(GTK_WIDGET(dialog), nullptr);
  } else {
    g_signal_connect(dialog, "realize", G_CALLBACK(onRealize), nullptr);
  }
}

void MakeModalDialogOf(GtkWindow* dialog, GtkWindow* parent) {
  gtk_window_set_modal(dialog, TRUE);
  gtk_window_set_destroy_with_parent(dialog, TRUE);
  MakeDialogOf(dialog, parent);
}

GtkDialog* NewDialog(GtkWindow* parent, const char* title,
                     std::initializer_list<DialogButton> buttons) {
  return finish(gtk_dialog_new_with_buttons(title, parent, GtkDialogFlags(0), nullptr, nullptr),
                parent, buttons);
}

GtkDialog* NewQuestion(GtkWindow* parent, const std::string& title, const std::string& question,
                       std::initializer_list<DialogButton> buttons) {
  // The question goes in as an argument of "%s", so a percent sign in it, as in "50% done", is
  // shown and not taken as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(0), GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", question.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return finish(dialog, parent, buttons);
}

void OnResponse(GtkDialog* dialog, std::function<void(int response)> answered) {
  // The connection owns the heap copy of answered and deletes it when the handler goes. An empty
  // answered is connected too, since onResponse also destroys the dialog.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(onResponse), new Answered(std::move(answered)),
      [](gpointer data, GClosure*) { delete static_cast<Answered*>(data); }, GConnectFlags(0));
}

void ShowDialog(GtkDialog* dialog, GtkWidget* focus) {
  gtk_widget_show_all(GTK_WIDGET(dialog));
  if (focus) gtk_widget_grab_focus(focus);
}

void ShowDialog(GtkDialog* dialog, int response) {
  // With no button for response the lookup gives null, and the focus stays where GTK puts it.
  ShowDialog(dialog, gtk_dialog_get_widget_for_response(dialog, response));
}

GtkDialog* ShowPrompt(State& state, const std::string& question,
                      std::function<void(int response)> answered) {
  GtkDialog* dialog =
      NewQuestion(state.Window, state.Title, question,
                  {{texts::kDeny, GTK_RESPONSE_REJECT}, {texts::kAllow, GTK_RESPONSE_ACCEPT}});
  OnResponse(dialog, std::move(answered));
  // Enter on a prompt that popped up while typing refuses rather than allows.
  ShowDialog(dialog, GTK_RESPONSE_REJECT);
  // The pointer is good only until the response, which destroys the dialog.
  return dialog;
}

void CloseDialogs(State& state) {
  if (!state.Window) return;
  GList* all = gtk_window_list_toplevels();
  // The list holds no references of its own, and a response can destroy windows still ahead in it,
  // so each is held until the walk ends.
  g_list_foreach(
      all, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_window_get_transient_for(w) == state.Window) {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free_full(all, g_object_unref);
}

}  // namespace vestrel::shell::gtk
