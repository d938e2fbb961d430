#pragma once
// The page's process ended: what the policy (State::Policy) answers is carried out.

#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

// Noted through onEnded (empty: on standard error), the page reloaded or the shell's own page
// shown in its place, which names diagnosticLogPath (empty: no log) when the process keeps
// ending.
void InstallPageEnd(const std::shared_ptr<State>& state, WebKitWebView* view,
                    std::string diagnosticLogPath, std::function<void(const std::string&)> onEnded);

}  // namespace vestrel::shell::gtk
