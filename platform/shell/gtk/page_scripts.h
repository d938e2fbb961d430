#pragma once
// Every page script of the shell's table (platform/shell/page_scripts.h), before the first
// page loads.

#include <glib.h>
#include <webkit2/webkit2.h>

#include "platform/base/result.h"

namespace vestrel::shell::gtk {

// Fails only when a script of the build does not assemble.
Result<void> InstallPageScripts(WebKitUserContentManager* manager);
// The pages a user script of ours goes into (with the frames it names). WebKit's allow-list
// takes no port (a pattern with one matches nothing), so this names every port of
// 127.0.0.1: a frame of another local server gets the scripts too. The top frame is always
// ours, and whatever a script asks of the shell is checked against the exact origin
// (IsOurURI) on the way in.
inline const gchar* const kOurPages[] = {"https://127.0.0.1/*", nullptr};

}  // namespace vestrel::shell::gtk
