#pragma once
// The view's navigations, new windows and answers, as the policy (State::Policy) decides;
// the context menu.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

void InstallNavigation(const std::shared_ptr<State>& state, WebKitWebView* view);

}  // namespace vestrel::shell::gtk
