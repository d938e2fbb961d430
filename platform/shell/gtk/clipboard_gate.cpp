// The clipboard gate's channel, which its scripts (js/gesture.js, js/frame_activity.js) post
// on: what tells the permission policy whether a clipboard request can be our top-level
// document's (platform/shell/clipboard_gate.h).

#include "platform/shell/gtk/clipboard_gate.h"

#include <memory>
#include <string>

#include "platform/shell/clipboard_gate.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

// Runs for each message on the channel and hands its text to the gate with the time of arrival
// here, on the same clock TopDocumentAsksClipboard reads, so the two times can be compared. A
// message that is not a string is dropped.
void onGestureReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto state = LiveState(data);
  if (!state) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  if (state->Clipboard) state->Clipboard->Note(text.get(), ClipboardGate::Clock::now());
}

}  // namespace

void InstallClipboardGate(const std::shared_ptr<State>& state, WebKitUserContentManager* manager) {
  state->Clipboard = std::make_shared<ClipboardGate>();
  std::string world(ClipboardGate::kWorld);
  std::string channel(ClipboardGate::kChannel);
  // The signal's detail must equal the channel name registered below, or the handler is not
  // called. Connecting before registering leaves no moment when a message could arrive unheard.
  std::string signal = "script-message-received::" + channel;
  ConnectWithState(manager, signal.c_str(), G_CALLBACK(onGestureReport), state);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, channel.c_str(),
                                                                       world.c_str());
}

// False as long as InstallClipboardGate has not made the gate.
bool TopDocumentAsksClipboard(State& state) {
  return state.Clipboard && state.Clipboard->TopDocumentAsking(ClipboardGate::Clock::now());
}

}  // namespace vestrel::shell::gtk
