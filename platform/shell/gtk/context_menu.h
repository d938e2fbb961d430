#pragma once
// WebKit's stock context menu items, in Russian whatever its translations lack.

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

void RelabelContextMenu(WebKitContextMenu* menu);

}  // namespace vestrel::shell::gtk
