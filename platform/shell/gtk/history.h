#pragma once
// Back, forward and reload, from keys, mouse buttons and the menu.

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

void GoBack(State& state);
void GoForward(State& state);
void Reload(State& state, bool bypassCache);
// backItem and forwardItem: the window's menu items (WindowParts), kept sensitive only while
// they can act; either may be null.
void InstallHistory(const std::shared_ptr<State>& state, WebKitWebView* view, GtkWidget* backItem,
                    GtkWidget* forwardItem);

}  // namespace vestrel::shell::gtk
