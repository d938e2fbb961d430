#include "platform/shell/clipboard_gate.h"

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

}  // namespace vestrel::shell
