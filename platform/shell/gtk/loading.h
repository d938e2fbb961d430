#pragma once
// The view in an overlay with a thin bar that shows a page on its way (not for loads that
// end within half a second).

#include <gtk/gtk.h>

#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

GtkWidget* WithLoadingBar(GtkWidget* view, const Color& accent);

}  // namespace vestrel::shell::gtk
