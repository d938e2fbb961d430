#pragma once
// A picture on the clipboard (and no text) reaches the page's paste event as a PNG file,
// from the keys, the «Правка» menu and the context menu alike.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;
// What is known of the clipboard's picture (State::Paste); UI thread only.
class PastedPicture;

void InstallPaste(const std::shared_ptr<State>& state, WebKitWebView* view);
// The engine's paste, with the clipboard's picture where the engine would drop it.
void PasteFromClipboard(State& state);

}  // namespace vestrel::shell::gtk
