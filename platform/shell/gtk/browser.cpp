// What users expect of any browser window, on the page the view shows: zoom in steps,
// the system print dialog (also for window.print()), and a small find bar.

#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {
namespace {

// The steps browsers use, so that a few presses reach a readable size and reset is exact.
constexpr double kZoomSteps[] = {0.3, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0,
                                 1.1, 1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

void zoomStep(State& s, int direction) {
  if (!s.View) return;
  double now = webkit_web_view_get_zoom_level(s.View);
  double next = now;
  if (direction > 0) {
    for (double step : kZoomSteps) {
      if (step > now + 0.001) {
        next = step;
        break;
      }
    }
  } else {
    for (double step : kZoomSteps) {
      if (step < now - 0.001) next = step;
    }
  }
  webkit_web_view_set_zoom_level(s.View, next);
}

// Print to File names its output after the document; slashes would make it a path.
std::string documentName(State& s) {
  const char* title = s.View ? webkit_web_view_get_title(s.View) : nullptr;
  std::string name = title && *title ? title : s.Title;
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return name.empty() ? "page" : name;
}

void runPrintDialog(State& s, WebKitPrintOperation* operation) {
  GObjectPtr<GtkPrintSettings> settings(
      s.PrintSettings ? gtk_print_settings_copy(s.PrintSettings.get()) : gtk_print_settings_new());
  // A file printed before is not overwritten by the next page: only its folder and
  // format carry over through the dialog's defaults.
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, nullptr);
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_BASENAME,
                         documentName(s).c_str());
  webkit_print_operation_set_print_settings(operation, settings.get());
  if (s.PageSetup) webkit_print_operation_set_page_setup(operation, s.PageSetup.get());

  if (webkit_print_operation_run_dialog(operation, s.Window) !=
      WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
    return;
  }
  s.PrintSettings.reset(
      gtk_print_settings_copy(webkit_print_operation_get_print_settings(operation)));
  s.PageSetup.reset(gtk_page_setup_copy(webkit_print_operation_get_page_setup(operation)));
}

gboolean onPrintRequested(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Window) return TRUE;
  runPrintDialog(*state, operation);
  return TRUE;
}

constexpr guint kMaxMatches = 1000;
constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

WebKitFindController* finder(State& s) {
  return s.View ? webkit_web_view_get_find_controller(s.View) : nullptr;
}

void setNotFound(State& s, bool notFound) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(s.FindEntry));
  if (notFound) {
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
    gtk_label_set_text(s.FindCount, texts::kFindNone);
  } else {
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
  }
}

void search(State& s) {
  WebKitFindController* f = finder(s);
  if (!f) return;
  const char* text = gtk_entry_get_text(s.FindEntry);
  if (!text || !*text) {
    webkit_find_controller_search_finish(f);
    setNotFound(s, false);
    gtk_label_set_text(s.FindCount, "");
    return;
  }
  webkit_find_controller_search(f, text, kFindOptions, kMaxMatches);
  webkit_find_controller_count_matches(f, text, kFindOptions, kMaxMatches);
}

void findNext(State& s, bool forward) {
  WebKitFindController* f = finder(s);
  const char* text = gtk_entry_get_text(s.FindEntry);
  if (!f || !text || !*text) return;
  // A changed page or a search that was finished needs a new search first.
  if (g_strcmp0(webkit_find_controller_get_search_text(f), text) != 0) {
    search(s);
    return;
  }
  if (forward) {
    webkit_find_controller_search_next(f);
  } else {
    webkit_find_controller_search_previous(f);
  }
}

State* stateOf(gpointer data) {
  auto* state = static_cast<State*>(data);
  return state->Closed || !state->View ? nullptr : state;
}

// Signal handlers get the state as a plain pointer: the find bar lives inside the window,
// which goes before the state does.
template <class F>
void connectTo(gpointer instance, const char* signal, State* state, F handler) {
  g_signal_connect(instance, signal, G_CALLBACK(+handler), state);
}

}  // namespace

void ZoomIn(State& state) {
  zoomStep(state, +1);
}
void ZoomOut(State& state) {
  zoomStep(state, -1);
}
void ZoomReset(State& state) {
  if (state.View) webkit_web_view_set_zoom_level(state.View, 1.0);
}

void Print(State& state) {
  if (!state.View || !state.Window) return;
  GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(state.View));
  runPrintDialog(state, operation.get());
}

void InstallPrinting(const std::shared_ptr<State>& state, WebKitWebView* view) {
  ConnectWithState(view, "print", G_CALLBACK(onPrintRequested), state);
}

GtkWidget* BuildFindBar(const std::shared_ptr<State>& state) {
  State* s = state.get();  // needs the view
  GtkWidget* bar = gtk_search_bar_new();
  GtkWidget* entry = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), texts::kFindPlaceholder);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 28);
  GtkWidget* previous = gtk_button_new_from_icon_name("go-up-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(previous, texts::kFindPreviousKey);
  GtkWidget* next = gtk_button_new_from_icon_name("go-down-symbolic", GTK_ICON_SIZE_BUTTON);
  gtk_widget_set_tooltip_text(next, texts::kFindNextKey);
  GtkWidget* count = gtk_label_new(nullptr);
  gtk_label_set_width_chars(GTK_LABEL(count), 16);
  gtk_label_set_xalign(GTK_LABEL(count), 0);

  GtkWidget* linked = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(linked), GTK_STYLE_CLASS_LINKED);
  gtk_box_pack_start(GTK_BOX(linked), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(linked), previous, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(linked), next, FALSE, FALSE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_pack_start(GTK_BOX(row), linked, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), count, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(bar), row);
  gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar), GTK_ENTRY(entry));
  // Shown at once: keys typed right after Ctrl+F must reach the entry, not the page
  // behind a bar that is still sliding in.
  if (GtkWidget* revealer = gtk_bin_get_child(GTK_BIN(bar)); GTK_IS_REVEALER(revealer)) {
    gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_NONE);
  }
  gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar), TRUE);
  // Screen readers name these from GTK's English defaults and icon names otherwise.
  auto name = [](GtkWidget* w, const char* text) {
    if (AtkObject* a = gtk_widget_get_accessible(w)) atk_object_set_name(a, text);
  };
  name(entry, texts::kFindPlaceholder);
  name(previous, texts::kFindPrevious);
  name(next, texts::kFindNext);

  s->FindBar = GTK_SEARCH_BAR(bar);
  s->FindEntry = GTK_ENTRY(entry);
  s->FindCount = GTK_LABEL(count);

  connectTo(entry, "search-changed", s, [](GtkSearchEntry*, gpointer d) {
    if (State* st = stateOf(d)) search(*st);
  });
  connectTo(entry, "activate", s, [](GtkEntry*, gpointer d) {
    if (State* st = stateOf(d)) findNext(*st, true);
  });
  connectTo(entry, "next-match", s, [](GtkSearchEntry*, gpointer d) {
    if (State* st = stateOf(d)) findNext(*st, true);
  });
  connectTo(entry, "previous-match", s, [](GtkSearchEntry*, gpointer d) {
    if (State* st = stateOf(d)) findNext(*st, false);
  });
  connectTo(entry, "key-press-event", s, [](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
    State* st = stateOf(d);
    if (!st || !(e->state & GDK_SHIFT_MASK)) return FALSE;
    if (e->keyval != GDK_KEY_Return && e->keyval != GDK_KEY_KP_Enter) return FALSE;
    findNext(*st, false);
    return TRUE;
  });
  connectTo(previous, "clicked", s, [](GtkButton*, gpointer d) {
    if (State* st = stateOf(d)) findNext(*st, false);
  });
  connectTo(next, "clicked", s, [](GtkButton*, gpointer d) {
    if (State* st = stateOf(d)) findNext(*st, true);
  });
  // Closing the bar (Escape, its button) clears the highlights and gives the page the keys.
  connectTo(bar, "notify::search-mode-enabled", s, [](GObject* b, GParamSpec*, gpointer d) {
    State* st = stateOf(d);
    if (!st || gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(b))) return;
    webkit_find_controller_search_finish(finder(*st));
    gtk_widget_grab_focus(GTK_WIDGET(st->View));
  });
  if (WebKitFindController* f = finder(*s)) {
    connectTo(f, "counted-matches", s, [](WebKitFindController*, guint n, gpointer d) {
      State* st = stateOf(d);
      if (!st) return;
      setNotFound(*st, n == 0);
      if (n > 0) gtk_label_set_text(st->FindCount, texts::MatchCount(n).c_str());
    });
    connectTo(f, "failed-to-find-text", s, [](WebKitFindController*, gpointer d) {
      if (State* st = stateOf(d)) setNotFound(*st, true);
    });
  }
  return bar;
}

void ShowFindBar(State& state) {
  if (!state.FindBar || !state.View) return;
  gtk_search_bar_set_search_mode(state.FindBar, TRUE);
  gtk_widget_grab_focus(GTK_WIDGET(state.FindEntry));
  // Again: the text already there is selected, so typing replaces it.
  gtk_editable_select_region(GTK_EDITABLE(state.FindEntry), 0, -1);
}

}  // namespace vestrel::shell::gtk
