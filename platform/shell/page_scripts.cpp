#include "platform/shell/page_scripts.h"

#include "platform/http/embed.h"
#include "platform/shell/clipboard_gate.h"
#include "platform/shell/ipc.h"
#include "platform/shell/scripts.h"

namespace vestrel::shell {
namespace {

constexpr std::string_view kShared = "js/shared.js";

bool slotNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string_view EmbeddedScript(std::string_view path) {
  static const http::EmbeddedTree tree(embeddedScripts());
  auto file = tree.ReadFile(path);
  return file ? *file : std::string_view();
}

std::span<const PageScript> PageScripts() {
  static const std::vector<PageScript> rows = {
      // A new window of our origin opens in the one window.
      {.Files = {kShared, "js/windows.js"}, .In = Frames::All},
      // The bridge's isolated half: the only way to the shell's bindings.
      {.Files = {kShared, "js/bridge.js"}, .World = kBridgeWorld, .Channel = kMessageChannel},
      // Every frame, whatever its origin: the frames that are not ours are the point.
      {.Files = {"js/frame_guard.js"}, .In = Frames::All, .On = Pages::Any},
      // The clipboard gate's reports: our top document's inputs, and every other frame's.
      {.Files = {kShared, "js/gesture.js"},
       .World = ClipboardGate::kWorld,
       .Channel = ClipboardGate::kChannel},
      {.Files = {kShared, "js/frame_activity.js"},
       .In = Frames::All,
       .World = ClipboardGate::kWorld,
       .On = Pages::Any,
       .Channel = ClipboardGate::kChannel},
      {.Files = {kShared, "js/paste.js"}},
      {.Files = {kShared, "js/drop.js"}},
      // Inert while spell checking is off: its channel is registered only for it.
      {.Files = {kShared, "js/typing.js"},
       .In = Frames::All,
       .World = kBridgeWorld,
       .Channel = kTypingChannel},
  };
  return rows;
}

const std::map<std::string_view, nlohmann::json>& SharedSlots() {
  static const std::map<std::string_view, nlohmann::json> slots = {
      {"gestureBegin", ClipboardGate::kBegin},
      {"gestureEnd", ClipboardGate::kEnd},
      {"gestureFrame", ClipboardGate::kFrame},
      {"pasteEntry", kPasteEntry},
      {"dropEntry", kDropEntry},
      {"callEvent", kCallEvent},
      {"replyEvent", kReplyEvent},
  };
  return slots;
}

Result<std::string> FillSlots(std::string_view script,
                              const std::map<std::string_view, nlohmann::json>& values) {
  static constexpr std::string_view kOpen = "/*@", kClose = "@*/";
  static constexpr std::string_view kDefaults[] = {"''", "[]", "null"};
  std::string out;
  out.reserve(script.size());
  size_t at = 0;
  for (;;) {
    size_t open = script.find(kOpen, at);
    if (open == std::string_view::npos) break;
    size_t close = script.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return Fail("page script: a slot is not closed");
    std::string_view name = script.substr(open + kOpen.size(), close - open - kOpen.size());
    bool named = !name.empty();
    for (char c : name) named = named && slotNameChar(c);
    if (!named) return Fail("page script: a slot has no name");
    auto value = values.find(name);
    if (value == values.end()) {
      return Fail("page script: unknown slot \"" + std::string(name) + "\"");
    }
    size_t after = close + kClose.size();
    size_t length = 0;
    for (std::string_view d : kDefaults) {
      if (script.substr(after, d.size()) == d) length = d.size();
    }
    if (length == 0) {
      return Fail("page script: slot \"" + std::string(name) + "\" has no default");
    }
    out.append(script.substr(at, open - at));
    out += ScriptJSON(value->second);
    at = after + length;
  }
  out.append(script.substr(at));
  return out;
}

Result<std::string> AssembleScript(const PageScript& row) {
  std::string joined = "(function () {\n'use strict';\n";
  for (std::string_view path : row.Files) {
    std::string_view file = EmbeddedScript(path);
    if (file.empty()) return Fail("page script: no " + std::string(path));
    joined += file;
    joined += '\n';
  }
  joined += "})();\n";
  auto values = SharedSlots();
  values.emplace("channel", std::string(row.Channel));
  return FillSlots(joined, values);
}

std::string PageCallScript(std::string_view entry, std::string_view function,
                           const nlohmann::json& args) {
  auto script = FillSlots(
      EmbeddedScript("js/call.js"),
      {{"entry", std::string(entry)}, {"function", std::string(function)}, {"args", args}});
  // The template is ours and its slots are these: a failure is a broken build, and an
  // empty script does nothing.
  return script ? *script : std::string();
}

}  // namespace vestrel::shell
