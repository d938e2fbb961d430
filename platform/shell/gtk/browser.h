#pragma once
// What users expect of a browser window: zoom, find in page.

#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;
// The find bar's part of State (State::Find); UI thread only.
struct FindBar;

void ZoomIn(State& state);
void ZoomOut(State& state);
void ZoomReset(State& state);
// Ctrl + the mouse wheel over the page, and a touchpad's pinch, zoom in the same steps.
void InstallWheelZoom(const std::shared_ptr<State>& state, WebKitWebView* view);
GtkWidget* BuildFindBar(const std::shared_ptr<State>& state);
void ShowFindBar(State& state);

}  // namespace vestrel::shell::gtk
