#pragma once
// The shell's page scripts in one table: which file goes into which frames, in which world,
// when, on which pages, and on which message channel it posts. A backend installs every row
// as it is; the features keep only their message handlers. The scripts' text lives in
// platform/shell/js, never here: what the shell and a script must agree on (channel names,
// report words, event names, where a script keeps its functions for the shell) is filled
// into the script's slots from the constants below when it is assembled.
//
// A slot is `/*@name@*/` followed by a default ('' , [] or null) that keeps the file valid on
// its own; filling replaces both with the value's JSON.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace vestrel::shell {

enum class Frames { Top, All };
enum class InjectAt { DocumentStart, DocumentEnd };
// Pages: our origin's (the backend's allow-list for it) or any page at all.
enum class Pages { Ours, Any };

struct PageScript {
  // The files, in order: the shared helpers first where the script uses them.
  std::vector<std::string_view> Files = {};
  Frames In = Frames::Top;
  // Empty: the page's own world; otherwise an isolated world of that name.
  std::string_view World = {};
  InjectAt At = InjectAt::DocumentStart;
  Pages On = Pages::Ours;
  // The message channel the script posts on, registered by its feature in World; empty: none.
  std::string_view Channel = {};
};

// Every page script, in the order the backend adds them.
std::span<const PageScript> PageScripts();

// The row's script as the backend installs it: its files inside one function (the helpers
// stay out of the page's reach), the slots filled.
Result<std::string> AssembleScript(const PageScript& row);

// Replaces each slot of script with the JSON of values[name] (made safe to place in a
// script, as ScriptJSON); a slot whose name is not in values, or without its default, is an
// error. Inserted text is never looked at again.
Result<std::string> FillSlots(std::string_view script,
                              const std::map<std::string_view, nlohmann::json>& values);

// The shell's call into a function a page script of ours keeps on window under entry: runs
// it with args where that script ran, and does nothing elsewhere.
std::string PageCallScript(std::string_view entry, std::string_view function,
                           const nlohmann::json& args);

// Where paste.js and drop.js keep their functions for the shell.
inline constexpr std::string_view kPasteEntry = "__perchPaste";
inline constexpr std::string_view kDropEntry = "__perchDrop";
// The cancelable DOM events that carry a page's call to the bridge's isolated half and its
// reply back (js/ipc.js, js/bridge.js).
inline constexpr std::string_view kCallEvent = "vestrel:ipc-call";
inline constexpr std::string_view kReplyEvent = "vestrel:ipc-reply";

// The slots every page script may use, besides its row's channel.
const std::map<std::string_view, nlohmann::json>& SharedSlots();

// An embedded file of platform/shell/js ("js/<file>"); empty when there is none.
std::string_view EmbeddedScript(std::string_view path);

}  // namespace vestrel::shell
