#pragma once
// Back, forward and reload, from keys, mouse buttons and the menu.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

void GoBack(State& state);
void GoForward(State& state);
void Reload(State& state, bool bypassCache);
void InstallHistory(const std::shared_ptr<State>& state, WebKitWebView* view);

}  // namespace vestrel::shell::gtk
