// What users expect of any browser window, on the page the view shows: zoom in steps (keys
// and Ctrl + wheel) and a small find bar.

#include "platform/shell/gtk/browser.h"

#include <memory>
#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/texts.h"
#include "platform/shell/zoom.h"

namespace vestrel::shell::gtk {

// The find bar's widgets, owned by the window.
struct FindBar {
  GtkSearchBar* Bar = nullptr;
  GtkEntry* Entry = nullptr;
  GtkLabel* Count = nullptr;
};

namespace {

void zoomStep(State& s, int direction) {
  if (!s.View || direction == 0) return;
  double next = webkit_web_view_get_zoom_level(s.View);
  for (int i = 0; i < (direction > 0 ? direction : -direction); ++i) {
    next = NextZoom(next, direction);
  }
  webkit_web_view_set_zoom_level(s.View, next);
}

// Ctrl + wheel and a touchpad's pinch zoom as the keys do; the page never sees that scroll,
// and the engine's own pinch (a magnifier over the page) does not run besides.
struct WheelState {
  std::weak_ptr<State> Shell;
  WheelZoom Wheel;
  PinchZoom Pinch;
};

gboolean onPinch(GtkWidget*, GdkEvent* event, gpointer data) {
  if (event->type != GDK_TOUCHPAD_PINCH) return FALSE;
  auto* w = static_cast<WheelState*>(data);
  const GdkEventTouchpadPinch& pinch = event->touchpad_pinch;
  auto state = w->Shell.lock();
  if (!state || state->Closed) return FALSE;
  switch (pinch.phase) {
    case GDK_TOUCHPAD_GESTURE_PHASE_BEGIN:
      w->Pinch.Begin();
      break;
    case GDK_TOUCHPAD_GESTURE_PHASE_UPDATE:
      zoomStep(*state, w->Pinch.Update(pinch.scale));
      break;
    default:
      break;
  }
  return TRUE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
  auto* w = static_cast<WheelState*>(data);
  constexpr guint kHeld = GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK;
  if ((e->state & kHeld) != GDK_CONTROL_MASK) {
    w->Wheel.Reset();
    return FALSE;
  }
  double dy = 0;
  switch (e->direction) {
    case GDK_SCROLL_UP:
      dy = -1;
      break;
    case GDK_SCROLL_DOWN:
      dy = 1;
      break;
    case GDK_SCROLL_SMOOTH:
      dy = e->delta_y;
      break;
    default:
      return TRUE;  // sideways under Ctrl: neither zoom nor scroll the page
  }
  auto state = w->Shell.lock();
  if (!state || state->Closed) return FALSE;
  zoomStep(*state, w->Wheel.Scroll(dy));
  return TRUE;
}

constexpr guint kMaxMatches = 1000;
constexpr guint32 kFindOptions =
    WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND;

WebKitFindController* finder(State& s) {
  return s.View ? webkit_web_view_get_find_controller(s.View) : nullptr;
}

void setNotFound(State& s, bool notFound) {
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(s.Find->Entry));
  if (notFound) {
    gtk_style_context_add_class(style, GTK_STYLE_CLASS_ERROR);
    gtk_label_set_text(s.Find->Count, texts::kFindNone);
  } else {
    gtk_style_context_remove_class(style, GTK_STYLE_CLASS_ERROR);
  }
}

void search(State& s) {
  WebKitFindController* f = finder(s);
  if (!f) return;
  const char* text = gtk_entry_get_text(s.Find->Entry);
  if (!text || !*text) {
    webkit_find_controller_search_finish(f);
    setNotFound(s, false);
    gtk_label_set_text(s.Find->Count, "");
    return;
  }
  webkit_find_controller_search(f, text, kFindOptions, kMaxMatches);
  webkit_find_controller_count_matches(f, text, kFindOptions, kMaxMatches);
}

void findNext(State& s, bool forward) {
  WebKitFindController* f = finder(s);
  const char* text = gtk_entry_get_text(s.Find->Entry);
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

void InstallWheelZoom(const std::shared_ptr<State>& state, WebKitWebView* view) {
  auto* w = new WheelState{state, {}, {}};
  g_signal_connect_data(
      view, "scroll-event", G_CALLBACK(onScroll), w,
      [](gpointer d, GClosure*) { delete static_cast<WheelState*>(d); }, GConnectFlags{});
  // Held by the first connection, which lives as long as the view does.
  g_signal_connect(view, "event", G_CALLBACK(onPinch), w);
  gtk_widget_add_events(GTK_WIDGET(view), GDK_TOUCHPAD_GESTURE_MASK);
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

  s->Find =
      std::make_shared<FindBar>(FindBar{GTK_SEARCH_BAR(bar), GTK_ENTRY(entry), GTK_LABEL(count)});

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
      if (n > 0) gtk_label_set_text(st->Find->Count, texts::MatchCount(n).c_str());
    });
    connectTo(f, "failed-to-find-text", s, [](WebKitFindController*, gpointer d) {
      if (State* st = stateOf(d)) setNotFound(*st, true);
    });
  }
  return bar;
}

void ShowFindBar(State& state) {
  if (!state.Find || !state.View) return;
  gtk_search_bar_set_search_mode(state.Find->Bar, TRUE);
  gtk_widget_grab_focus(GTK_WIDGET(state.Find->Entry));
  // Again: the text already there is selected, so typing replaces it.
  gtk_editable_select_region(GTK_EDITABLE(state.Find->Entry), 0, -1);
}

}  // namespace vestrel::shell::gtk
