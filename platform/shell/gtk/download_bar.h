#pragma once
// The bar at the window's bottom that tells how a download ended (path: where it went, or
// was to go), and the desktop too while the window is not focused.

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "platform/shell/download_notice.h"

namespace vestrel::shell::gtk {

struct State;
// What the download bar shows (State::DownloadBar); UI thread only.
struct DownloadBarState;

GtkWidget* BuildDownloadBar(const std::shared_ptr<State>& state);
void ShowDownloadEnd(State& state, DownloadEnd end, const std::string& path, int status = 0);

}  // namespace vestrel::shell::gtk
