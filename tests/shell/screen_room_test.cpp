/*
 * Checks how much of a screen RoomForWindow leaves to the window.
 */
#include "platform/shell/screen_room.h"

#include <gtest/gtest.h>

namespace vestrel::shell {
namespace {

TEST(ScreenRoom, LeavesRoomForTheFrameAndWhatTheToolkitCannotSee) {
  struct Case {
    const char* name;
    int width, height;
    // When true, only 48 pixels of height go, 736 to 688; otherwise 64 of width and 96 of height
    // go.
    bool known;
    int wantWidth, wantHeight;
  } cases[] = {
      {"X11: the work area less the title bar", 1366, 736, true, 1366, 688},
      {"Wayland: the monitor less a panel, the title bar and the shadows", 1366, 768, false, 1302,
       672},
      {"no monitor: no limit", 0, 0, true, 0, 0},
      {"a tiny screen never leaves less than a pixel", 40, 40, false, 1, 1},
  };
  for (const Case& c : cases) {
    // Zero stays zero, while 40 less 64 is raised to 1.
    ScreenRoom r = RoomForWindow(c.width, c.height, c.known);
    EXPECT_EQ(r.Width, c.wantWidth) << c.name;
    EXPECT_EQ(r.Height, c.wantHeight) << c.name;
  }
}

}  // namespace
}  // namespace vestrel::shell
