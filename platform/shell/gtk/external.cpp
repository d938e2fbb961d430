// Links the window does not open itself go to the desktop's default handler. When there is
// none, or it fails, the user is told so in Russian and gets the link to copy into a browser
// by hand: a sign-in that silently does nothing leaves a pupil with no way forward.

#include "platform/shell/gtk/external.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {

// The app's hooks (Options::OpenExternal, Options::OnOpenExternalFailed); either may be empty.
struct ExternalHooks {
  std::function<void(const std::string&)> Open;
  std::function<void(const std::string&, const std::string&)> OnFailed;
};

namespace {

// The link a dialog of ShowOpenFailed offers, kept on the dialog.
constexpr const char* kLinkKey = "perch-open-failed-link";

// Travels through the asynchronous launch. The weak reference lets the shell go away while the
// desktop is still answering, and the link is a copy because the caller's string may be gone by
// then.
struct Launch {
  std::weak_ptr<State> Shell;
  std::string URI;
};

void onLaunched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
  GError* raw = nullptr;
  bool ok = g_app_info_launch_default_for_uri_finish(result, &raw);
  GErrorPtr error(raw);
  if (ok) return;
  auto state = launch->Shell.lock();
  std::string why = error ? error->message : "unknown error";
  if (!state || state->Closed) {
    Logf("could not open %s: %s", launch->URI.c_str(), why.c_str());
    return;
  }
  ShowOpenFailed(*state, launch->URI, why);
}

void onCopy(GtkButton* button, gpointer entry) {
  const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
  GtkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(button), GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text, -1);
  gtk_button_set_label(button, texts::kCopied);
  // The link also ends up selected, so it can be copied again from the keyboard.
  gtk_widget_grab_focus(GTK_WIDGET(entry));
  gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
}

}  // namespace

void InstallExternal(const std::shared_ptr<State>& state,
                     std::function<void(const std::string&)> open,
                     std::function<void(const std::string&, const std::string&)> onFailed) {
  state->External =
      std::make_shared<ExternalHooks>(ExternalHooks{std::move(open), std::move(onFailed)});
}

void LaunchExternal(State& state, const char* uri) {
  // The policy sends only web addresses here; the desktop's handler of any other scheme (a
  // file, a program's own) is never a page's to reach.
  if (!uri || !IsWebURI(uri)) return;
  if (state.External && state.External->Open) {
    try {
      state.External->Open(uri);
    } catch (const std::exception& e) {
      ShowOpenFailed(state, uri, e.what());
    } catch (...) {
      ShowOpenFailed(state, uri, "unknown error");
    }
    return;
  }
  OpenWithDesktop(state, uri);
}

// Returns before the outcome is known; onLaunched receives it and frees the Launch. The scheme is
// not checked here, so that is up to the caller.
void OpenWithDesktop(State& state, const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, onLaunched,
                                          new Launch{state.weak_from_this(), uri});
}

void ShowOpenFailed(State& state, const std::string& uri, const std::string& error) {
  Logf("could not open %s: %s", uri.c_str(), error.c_str());
  if (state.External && state.External->OnFailed) {
    try {
      state.External->OnFailed(uri, error);
    } catch (...) {
      // The hook only records; the user is shown the link regardless.
    }
  }
  if (!state.Window) return;

  GtkDialog* dialog =
      NewDialog(state.Window, texts::kOpenFailedTitle, {{texts::kClose, GTK_RESPONSE_CLOSE}});
  GtkWidget* content = gtk_dialog_get_content_area(dialog);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);

  GtkWidget* head = gtk_label_new(nullptr);
  GCharPtr heading(
      g_markup_printf_escaped("<span weight=\"bold\">%s</span>", texts::kOpenFailedHeading));
  gtk_label_set_markup(GTK_LABEL(head), heading.get());
  gtk_label_set_xalign(GTK_LABEL(head), 0);
  GtkWidget* text = gtk_label_new(texts::kOpenFailedHint);
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 50);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), uri.c_str());
  gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 44);
  gtk_widget_set_tooltip_text(entry, texts::kLink);
  AtkObject* accessible = gtk_widget_get_accessible(entry);
  if (accessible) atk_object_set_name(accessible, texts::kLink);
  GtkWidget* copy = gtk_button_new_with_label(texts::kCopyLink);
  g_signal_connect(copy, "clicked", G_CALLBACK(onCopy), entry);
  gtk_box_pack_start(GTK_BOX(row), entry, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), copy, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(box), head, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), box, TRUE, TRUE, 0);

  OnResponse(dialog);
  g_object_set_data_full(G_OBJECT(dialog), kLinkKey, g_strdup(uri.c_str()), g_free);
  ShowDialog(dialog, copy);
}

// Closes this window's dialogs whose link the predicate accepts. It collects them first and
// destroys them afterwards, since destroying a window changes the set of toplevels being walked.
void CloseOpenFailed(State& state, const std::function<bool(const std::string&)>& which) {
  if (!state.Window || !which) return;
  GList* toplevels = gtk_window_list_toplevels();
  std::vector<GObjectPtr<GtkWidget>> closing;
  for (GList* it = toplevels; it; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const auto* link = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kLinkKey));
    // Other windows carry no link and stop at the first test, so the predicate never gets null.
    if (link && gtk_window_get_transient_for(window) == state.Window && which(link)) {
      // The list holds no references of its own; this one keeps the dialog valid until its turn,
      // even if destroying an earlier one has effects on it.
      closing.emplace_back(GTK_WIDGET(g_object_ref(window)));
    }
  }
  g_list_free(toplevels);
  for (auto& dialog : closing) gtk_widget_destroy(dialog.get());
}

}  // namespace vestrel::shell::gtk
