#pragma once
// The window's dialogs, built one way: modal, closed with the window, a dialog to the window
// manager, answered once and then gone.

#include <functional>
#include <initializer_list>
#include <string>

#include <gtk/gtk.h>

namespace vestrel::shell::gtk {

struct State;

// dialog is a dialog of parent for the window manager: transient for it, with neither
// minimise nor maximise. Before the dialog is shown.
void MakeDialogOf(GtkWindow* dialog, GtkWindow* parent);
// The same, modal and destroyed with parent: for a dialog GTK builds itself (printing's).
void MakeModalDialogOf(GtkWindow* dialog, GtkWindow* parent);

struct DialogButton {
  const char* Label;
  int Response;
};

// A dialog of parent (MakeModalDialogOf) with title and buttons, of a fixed size; the caller
// fills its content area.
GtkDialog* NewDialog(GtkWindow* parent, const char* title,
                     std::initializer_list<DialogButton> buttons);
// The same as a message dialog that asks question: an alert to screen readers, which read
// its question out; the buttons' texts are their accessible names.
GtkDialog* NewQuestion(GtkWindow* parent, const std::string& title, const std::string& question,
                       std::initializer_list<DialogButton> buttons);
// On its first response (a button's, its close button's, CloseDialogs' cancel) the dialog
// hands the response to answered, when given, and is destroyed.
void OnResponse(GtkDialog* dialog, std::function<void(int response)> answered = {});
// Shows dialog with the focus on focus, one of its widgets.
void ShowDialog(GtkDialog* dialog, GtkWidget* focus);
// Shows dialog with the focus on its button of response.
void ShowDialog(GtkDialog* dialog, int response);

// The prompt of a page's wish, titled as the window: the question, «Запретить» and
// «Разрешить» (GTK_RESPONSE_REJECT, GTK_RESPONSE_ACCEPT), shown with the focus on
// «Запретить»; answered gets the response (OnResponse).
GtkDialog* ShowPrompt(State& state, const std::string& question,
                      std::function<void(int response)> answered);

// Cancels the dialogs of the window; the print dialog runs a loop of its own, which would
// keep Quit from ending the app until the user closed it.
void CloseDialogs(State& state);

}  // namespace vestrel::shell::gtk
