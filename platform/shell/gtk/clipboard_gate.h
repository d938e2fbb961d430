#pragma once
// The channel of the isolated scripts that tell whether a clipboard request can be our top
// document's, in our top document and in every frame.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;

// Before the first page loads.
void InstallClipboardGate(const std::shared_ptr<State>& state, WebKitUserContentManager* manager);

}  // namespace vestrel::shell::gtk
