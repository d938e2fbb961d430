#pragma once
// The page's way to the app: the message channel of the isolated bridge.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

void InstallBridge(const std::shared_ptr<State>& state, WebKitUserContentManager* manager);

}  // namespace vestrel::shell::gtk
