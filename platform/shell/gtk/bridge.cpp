// The page's way to the app: the message channel that only the bridge's isolated half
// (js/bridge.js, in the page scripts' table) can post to.

#include "platform/shell/gtk/bridge.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/ipc.h"

namespace vestrel::shell::gtk {
namespace {

// What the channel's connection holds: the window's state, weakly, and the operations the
// page may call (read on the call threads).
struct Bridge {
  std::weak_ptr<State> Shell;
  std::shared_ptr<const std::vector<Binding>> Bindings;
};

void replyError(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  const Bridge& bridge = *PartOf<const Bridge>(data);
  auto state = LiveState(bridge.Shell);
  if (!state) {
    replyError(reply, "the app is shutting down");
    return TRUE;
  }
  // The channel exists only in the isolated world of our top frame; this catches a page
  // that changed under the message on its way here.
  if (!state->View || !IsOurURI(webkit_web_view_get_uri(state->View))) {
    replyError(reply, "the app cannot be called from this page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    replyError(reply, "call message: not a string");
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  auto call = ParseCallMessage(text.get());
  if (!call) {
    replyError(reply, call.error().Message());
    return TRUE;
  }
  // Only the top frame has the isolated world this channel lives in, and the view shows our
  // origin (checked above).
  call->From = Caller{.TopFrame = true, .OurOrigin = true, .Page = state->PageLoad};

  // The reply needs a JavaScript value, and creating a JavaScript context of our own in this
  // process keeps WebKit from ever loading a page; the message's own context serves.
  ReplyPtr pending(webkit_script_message_reply_ref(reply));
  auto context = Ref(jsc_value_get_context(value));
  std::string name = call->Name;
  bool posted = state->Work->Post(
      Lane::Calls, [state, bindings = bridge.Bindings, call = std::move(*call),
                    pending = std::move(pending), context = std::move(context)]() mutable {
        std::string answer;
        try {
          answer = EncodeReply(call.Id, Dispatch(*bindings, call));
        } catch (...) {
          answer = EncodeReply(call.Id, Fail(call.Name + ": failed"));
        }
        state->UI->Post([state, pending = std::move(pending), context = std::move(context),
                         answer = std::move(answer)] {
          if (state->Closed) return;
          GObjectPtr<JSCValue> v(jsc_value_new_string(context.get(), answer.c_str()));
          webkit_script_message_reply_return_value(pending.get(), v.get());
        });
      });
  if (!posted) replyError(reply, name + ": no thread for the call");
  return TRUE;
}

}  // namespace

void InstallBridge(const std::shared_ptr<State>& state, WebKitUserContentManager* manager,
                   std::vector<Binding> bindings) {
  std::string world(kBridgeWorld);
  std::string channel(kMessageChannel);
  std::string signal = "script-message-with-reply-received::" + channel;
  ConnectWithPart(manager, signal.c_str(), G_CALLBACK(onMessage),
                  std::make_shared<const Bridge>(Bridge{
                      state, std::make_shared<const std::vector<Binding>>(std::move(bindings))}));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel.c_str(),
                                                                         world.c_str());
}

}  // namespace vestrel::shell::gtk
