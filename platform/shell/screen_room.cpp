/*
 * Subtracts decoration room from each known side of the screen; a whole 1920x1080 monitor gives
 * 1856x984.
 */
#include "platform/shell/screen_room.h"

#include <algorithm>

namespace vestrel::shell {

ScreenRoom RoomForWindow(int areaWidth, int areaHeight, bool knownWorkArea) {
  ScreenRoom room;
  if (areaWidth > 0) {
    // Never below 1, because 0 would mean no limit.
    room.Width = std::max(areaWidth - (knownWorkArea ? 0 : kShadowRoom), 1);
  }
  if (areaHeight > 0) {
    room.Height = std::max(areaHeight - kTitleBarRoom - (knownWorkArea ? 0 : kPanelRoom), 1);
  }
  return room;
}

}  // namespace vestrel::shell
