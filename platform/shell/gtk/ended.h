#pragma once
// The page's process ended, and the policy answered (not Nothing): noted on standard error
// and through the app's hook; ShowShellPage: the shell's own page in its place.

#include <webkit2/webkit2.h>

#include "platform/shell/navigation_policy.h"

namespace vestrel::shell::gtk {

struct State;

void PageProcessEnded(State& state, WebKitWebView* view, PageProcessEnd why,
                      PageProcessAnswer answer);

}  // namespace vestrel::shell::gtk
