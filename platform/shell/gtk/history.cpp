// Back, forward and reload, as in any browser: Alt+Left and Alt+Right, the mouse's back and
// forward buttons, F5 and Ctrl+R (with Shift, past the cache), and the «Вид» menu, whose
// items are greyed out while there is nowhere to go.

#include "platform/shell/gtk/history.h"

#include <memory>

#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

// The «Вид» menu's history items, owned by the window; kept sensitive only while they can
// act. Held by the view's connections.
struct HistoryItems {
  std::weak_ptr<State> Shell;
  GtkWidget* Back = nullptr;
  GtkWidget* Forward = nullptr;
};

// X numbers the side buttons of a mouse 8 (back) and 9 (forward).
constexpr guint kMouseBack = 8;
constexpr guint kMouseForward = 9;

void updateItems(State& s, const HistoryItems& items) {
  if (!s.View) return;
  if (items.Back) gtk_widget_set_sensitive(items.Back, webkit_web_view_can_go_back(s.View));
  if (items.Forward) {
    gtk_widget_set_sensitive(items.Forward, webkit_web_view_can_go_forward(s.View));
  }
}

gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto state = LiveState(data);
  if (!state || event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == kMouseBack) {
    GoBack(*state);
    return TRUE;
  }
  if (event->button == kMouseForward) {
    GoForward(*state);
    return TRUE;
  }
  return FALSE;
}

void onHistoryChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
  const HistoryItems& items = *PartOf<const HistoryItems>(data);
  if (auto state = LiveState(items.Shell)) updateItems(*state, items);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer data) {
  const HistoryItems& items = *PartOf<const HistoryItems>(data);
  if (auto state = LiveState(items.Shell)) updateItems(*state, items);
}

}  // namespace

void GoBack(State& state) {
  if (state.View && webkit_web_view_can_go_back(state.View)) webkit_web_view_go_back(state.View);
}

void GoForward(State& state) {
  if (state.View && webkit_web_view_can_go_forward(state.View)) {
    webkit_web_view_go_forward(state.View);
  }
}

void Reload(State& state, bool bypassCache) {
  if (!state.View) return;
  if (bypassCache) {
    webkit_web_view_reload_bypass_cache(state.View);
  } else {
    webkit_web_view_reload(state.View);
  }
}

void InstallHistory(const std::shared_ptr<State>& state, WebKitWebView* view, GtkWidget* backItem,
                    GtkWidget* forwardItem) {
  auto items = std::make_shared<const HistoryItems>(HistoryItems{state, backItem, forwardItem});
  // Before WebKit's own handler: the page gets no click for these buttons.
  gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK);
  ConnectWithState(view, "button-press-event", G_CALLBACK(onButton), state);
  ConnectWithPart(webkit_web_view_get_back_forward_list(view), "changed",
                  G_CALLBACK(onHistoryChanged), items);
  ConnectWithPart(view, "load-changed", G_CALLBACK(onLoadChanged), items);
  updateItems(*state, *items);
}

}  // namespace vestrel::shell::gtk
