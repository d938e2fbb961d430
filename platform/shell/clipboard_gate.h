#pragma once
// Who may read the clipboard. The engine's clipboard requests (a script's paste, the async
// clipboard) do not say which frame asked, so the shell learns it from two scripts of its
// own in an isolated world, which no page script can reach or imitate: one in our top-level
// document tells when a user's input is being handled there, one in every other frame tells
// when that frame handles a user's input or runs for another document's (focus moving out
// of it, its removal). A request counts as our top document's only while our document is
// handling the user's input and no other frame could have run meanwhile.

#include <chrono>
#include <string_view>

namespace vestrel::shell {

class ClipboardGate {
 public:
  using Clock = std::chrono::steady_clock;

  // The isolated world's channel and what its scripts post on it.
  static constexpr std::string_view kChannel = "perchGesture";
  static constexpr std::string_view kWorld = "perch-gesture";
  static constexpr std::string_view kBegin = "begin";  // our top document: an input begins
  static constexpr std::string_view kEnd = "end";      // ... and its handling is over
  static constexpr std::string_view kFrame = "frame";  // another frame ran for an input

  // The engine lends a frame the user's gesture for timers it sets up to a second later:
  // another frame's input this recent still counts while ours is handled.
  static constexpr Clock::duration kFrameEcho = std::chrono::milliseconds(1500);
  // An input whose end never came (the page went away meanwhile) stops counting after this.
  static constexpr Clock::duration kLongestInput = std::chrono::seconds(1);

  // A report of those scripts; anything else is ignored.
  void Note(std::string_view report, Clock::time_point now);
  // Whether a clipboard request made now comes from our top-level document, in the handling
  // of the user's input there.
  bool TopDocumentAsking(Clock::time_point now) const;

 private:
  bool open_ = false;
  Clock::time_point openedAt_{};
  bool frameSeen_ = false;
  Clock::time_point lastFrame_{};
};

}  // namespace vestrel::shell
