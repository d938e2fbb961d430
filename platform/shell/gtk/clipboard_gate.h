#pragma once
// The channel of the isolated scripts that tell whether a clipboard request can be our top
// document's, in our top document and in every frame.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell {
class ClipboardGate;
}

namespace vestrel::shell::gtk {

struct State;

// Before the first page loads.
// Makes State::Clipboard, which the channel feeds (UI thread only).
void InstallClipboardGate(const std::shared_ptr<State>& state, WebKitUserContentManager* manager);
// Whether a clipboard request made now comes from our top document, in the handling of the
// user's input there (ClipboardGate::TopDocumentAsking).
bool TopDocumentAsksClipboard(State& state);

}  // namespace vestrel::shell::gtk
