#pragma once
// The window with its menus and the About box.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

struct State;

struct WindowParts {
  GtkWindow* Window;
  GtkWidget* MenuBar;
  // The «Вид» menu's history items (history.cpp keeps them sensitive only while they can act).
  GtkWidget* BackItem;
  GtkWidget* ForwardItem;
};
// The window's icon in the sizes window managers ask for; made from the app's PNG on a
// thread of its own, started before GTK is (with no thread to be had, when asked for).
using IconSizes = std::vector<GObjectPtr<GdkPixbuf>>;
std::future<IconSizes> PrepareWindowIcon(std::string png);
WindowParts BuildWindow(const std::shared_ptr<State>& state, const Options& options,
                        GtkWidget* view, const IconSizes& icon);
// Present, focus and raise, as far as the windowing system lets an app do that.
void PresentWindow(GtkWindow* window);

}  // namespace vestrel::shell::gtk
