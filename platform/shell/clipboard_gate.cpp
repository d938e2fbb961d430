#include "platform/shell/clipboard_gate.h"

#include "platform/http/embed.h"
#include "platform/shell/scripts.h"

namespace vestrel::shell {

void ClipboardGate::Note(std::string_view report, Clock::time_point now) {
  if (report == kBegin) {
    if (!open_ || now - openedAt_ > kLongestInput) openedAt_ = now;
    open_ = true;
  } else if (report == kEnd) {
    open_ = false;
  } else if (report == kFrame) {
    frameSeen_ = true;
    lastFrame_ = now;
  }
}

bool ClipboardGate::TopDocumentAsking(Clock::time_point now) const {
  if (!open_ || now - openedAt_ > kLongestInput) return false;
  // Another frame that ran during our input, or handled one of its own shortly before, could
  // be the one asking.
  return !frameSeen_ || lastFrame_ < openedAt_ - kFrameEcho;
}

namespace {
std::string_view script(std::string_view path) {
  static const http::EmbeddedTree tree(embeddedScripts());
  auto file = tree.ReadFile(path);
  return file ? *file : std::string_view();
}
}  // namespace

std::string_view GestureScript() {
  return script("js/gesture.js");
}
std::string_view FrameActivityScript() {
  return script("js/frame_activity.js");
}

}  // namespace vestrel::shell
