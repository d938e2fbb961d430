#pragma once
// What travels between the page-side scripts and the shell, in a form every backend shares:
// a page call, its reply, an event, and the checks bindings must pass before the page sees
// them.
//
// A call is the JSON text {"id": <number or string>, "name": "main.App.Op", "args": [...]};
// its reply is {"id": <same>, "ok": true, "value": <result>} or
// {"id": <same>, "ok": false, "error": "<text>"}.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "platform/shell/shell.h"

namespace vestrel::shell {

// JSON text that is safe to drop into a script: non-ASCII escaped (so U+2028 and "</script>"
// mean nothing), invalid UTF-8 replaced by U+FFFD rather than thrown on.
std::string ScriptJSON(const nlohmann::json& value);

struct CallMessage {
  nlohmann::json Id;
  std::string Name;
  nlohmann::json Args;  // always an array
  Caller From;          // not in the message: what the backend knows of who sent it
};

Result<CallMessage> ParseCallMessage(std::string_view text);

// The reply for a call; when the id is unknown (the call did not parse), pass null.
std::string EncodeReply(const nlohmann::json& id, const Result<nlohmann::json>& result);

// Refuses bindings the page must not see or could not reach: names that are not dotted
// JavaScript identifiers, an operation that does not begin with a capital letter (callbacks
// stay internal), the lifecycle hooks' names, duplicates and bindings without a function.
Result<void> ValidateBindings(const std::vector<Binding>& bindings);

// Finds the binding a call names, or an error text that rejects the call.
Result<const Binding*> FindBinding(const std::vector<Binding>& bindings, std::string_view name);

// Looks up, checks and runs one call: what the backend does on the call's own thread.
// Exceptions from the operation become a rejection, never leave this function.
Result<nlohmann::json> Dispatch(const std::vector<Binding>& bindings, const CallMessage& call);

// The script that hands an event to the page-side runtime; a page without it ignores it.
// Served files and user scripts come from platform/shell/js (page_scripts.h).
std::string EventScript(std::string_view name, const std::vector<nlohmann::json>& data);

// The runtime script as served: the embedded file with the bindings' names filled in.
std::string RuntimeScriptFor(const std::vector<Binding>& bindings);
// The IPC bridge script as served to pages: its page half (js/ipc.js), whose isolated half
// (js/bridge.js) the backend places before any page script in the top frame of our origin.
std::string BridgeScript();

// The name of the script message channel the isolated bridge posts to, and of its world;
// the channel js/typing.js tells on, in the same world, that a field which takes text got
// focus.
inline constexpr std::string_view kMessageChannel = "perch";
inline constexpr std::string_view kBridgeWorld = "perch";
inline constexpr std::string_view kTypingChannel = "perchTyping";

}  // namespace vestrel::shell
