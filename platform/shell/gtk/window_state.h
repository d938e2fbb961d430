#pragma once
// The window's size, maximised state and zoom across restarts, in
// $XDG_STATE_HOME/<app id>/.

#include <memory>

#include <gtk/gtk.h>

#include "platform/shell/screen_room.h"

namespace vestrel::shell::gtk {

struct State;
// The window's remembered state (State::Kept), null without an app id; UI thread only.
struct KeptWindow;

// Restore before the window is shown; Save when it closes.
void RestoreWindowState(const std::shared_ptr<State>& state);
void SaveWindowState(State& state);
// The work area (the screen less panels and docks) of the monitor the window opens on: the
// primary one, else the first; all zero when there is none.
GdkRectangle WorkArea(GtkWindow* window);
// How much of that the window's menus and page may take when it opens (screen_room.h):
// under Wayland the toolkit reports the whole monitor for the work area.
ScreenRoom RoomFor(GtkWindow* window);

}  // namespace vestrel::shell::gtk
