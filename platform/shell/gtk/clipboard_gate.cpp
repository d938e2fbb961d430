// The clipboard gate's scripts and their channel: what tells the permission policy whether a
// clipboard request can be our top-level document's (platform/shell/clipboard_gate.h).

#include <string>

#include "platform/shell/clipboard_gate.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

void onGestureReport(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto state = LiveState(data);
  if (!state) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  state->Clipboard.Note(text.get(), ClipboardGate::Clock::now());
}

}  // namespace

void InstallClipboardGate(const std::shared_ptr<State>& state, WebKitUserContentManager* manager) {
  std::string world(ClipboardGate::kWorld);
  std::string top(GestureScript());
  UserScriptPtr topScript(webkit_user_script_new_for_world(
      top.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), kOurPages, nullptr));
  webkit_user_content_manager_add_script(manager, topScript.get());
  // Every frame, whatever its address: the frames that are not ours are the point.
  std::string frames(FrameActivityScript());
  UserScriptPtr framesScript(webkit_user_script_new_for_world(
      frames.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
  webkit_user_content_manager_add_script(manager, framesScript.get());
  std::string channel(ClipboardGate::kChannel);
  std::string signal = "script-message-received::" + channel;
  ConnectWithState(manager, signal.c_str(), G_CALLBACK(onGestureReport), state);
  webkit_user_content_manager_register_script_message_handler_in_world(manager, channel.c_str(),
                                                                       world.c_str());
}

}  // namespace vestrel::shell::gtk
