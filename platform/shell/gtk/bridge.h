#pragma once
// The page's way to the app: the message channel of the isolated bridge.

#include <memory>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

struct State;

// bindings: the operations the page may call (ValidateBindings has checked them).
void InstallBridge(const std::shared_ptr<State>& state, WebKitUserContentManager* manager,
                   std::vector<Binding> bindings);

}  // namespace vestrel::shell::gtk
