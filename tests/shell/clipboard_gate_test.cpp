/*
 * Replays timed input reports into a fresh gate and checks whether a request at a later moment
 * counts as the top document's. Times are passed in explicitly, both to Note and to
 * TopDocumentAsking, so no case sleeps. The rows pin down how begin, end and frame reports combine
 * and that old ones lose their effect.
 */
#include "platform/shell/clipboard_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vestrel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = ClipboardGate::Clock;

// Each case: the reports with the milliseconds they came at, and whether a request at the end
// is our top document's.
TEST(ClipboardGate, OnlyOurDocumentHandlingAnInputWithNoOtherFrameRunning) {
  struct Case {
    const char* why;
    std::vector<std::pair<int, const char*>> reports;
    // Counted from the same start as the reports, not from the last one: asked at 805 after a
    // frame at 0 and a begin at 800, our input is 5 ms old and the frame's 805 ms.
    int askAt;
    bool ours;
  } cases[] = {
      {"nothing reported: no input of ours", {}, 0, false},
      {"during our click", {{0, "begin"}}, 5, true},
      {"after our click was handled", {{0, "begin"}, {2, "end"}}, 5, false},
      {"the second of two inputs in one task", {{0, "begin"}, {1, "begin"}}, 5, true},
      {"our input never ended, long ago", {{0, "begin"}}, 1500, false},
      {"a click in another frame: ours got none", {{0, "frame"}}, 5, false},
      {"another frame lost the focus to our click", {{0, "begin"}, {1, "frame"}}, 5, false},
      {"another frame's click just before ours (its timers may ask)",
       {{0, "frame"}, {800, "begin"}},
       805,
       false},
      {"another frame's click long before ours", {{0, "frame"}, {2000, "begin"}}, 2005, true},
      {"another frame ran during an earlier input, not this one",
       {{0, "begin"}, {1, "frame"}, {2, "end"}, {3000, "begin"}},
       3005,
       true},
      {"an unknown report changes nothing", {{0, "begin"}, {1, "pasting"}}, 5, true},
  };
  for (const auto& c : cases) {
    ClipboardGate gate;
    // An hour past the clock's epoch, so a report at 0 ms differs from a default-constructed time
    // point.
    Clock::time_point start{std::chrono::hours(1)};
    for (auto [at, report] : c.reports) gate.Note(report, start + std::chrono::milliseconds(at));
    EXPECT_EQ(gate.TopDocumentAsking(start + std::chrono::milliseconds(c.askAt)), c.ours) << c.why;
  }
}

}  // namespace
}  // namespace vestrel::shell
