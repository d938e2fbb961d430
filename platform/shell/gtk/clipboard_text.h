#pragma once
// Text the clipboard offers only under X's own names (UTF8_STRING, STRING) is offered under
// MIME types too, which the engine's clipboard reading needs, once the window has the focus.

#include <gtk/gtk.h>

namespace vestrel::shell::gtk {

void InstallClipboardText(GtkWindow* window);

}  // namespace vestrel::shell::gtk
