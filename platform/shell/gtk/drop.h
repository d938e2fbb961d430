#pragma once
// Local files dropped on our page reach its drop handler as files.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

void InstallDrop(const std::shared_ptr<State>& state, WebKitWebView* view);

}  // namespace vestrel::shell::gtk
