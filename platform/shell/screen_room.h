#pragma once
// How much of the screen the window's own content (menus and page) may take when it opens,
// so that the whole window, with its frame and title bar, is inside the work area.

namespace vestrel::shell {

// The window manager's title bar (X11) or the one the toolkit draws itself (Wayland) is not
// known before the window is shown: this much is left for it.
inline constexpr int kTitleBarRoom = 48;
// Where the toolkit cannot tell the work area (under Wayland the compositor keeps its panels
// and docks to itself, and the toolkit reports the whole monitor), this much is left for a
// panel (weston's and GNOME's top bars are 32 px, Plasma's bottom panel 44 px) and, across,
// for the shadows the toolkit draws around a window of its own (compositors place a window
// by its whole surface).
inline constexpr int kPanelRoom = 48;
inline constexpr int kShadowRoom = 64;

struct ScreenRoom {
  int Width = 0, Height = 0;  // 0: no limit known
};

// areaWidth x areaHeight: the work area the toolkit reports (0 when there is none);
// knownWorkArea: whether that is the work area rather than the whole monitor.
ScreenRoom RoomForWindow(int areaWidth, int areaHeight, bool knownWorkArea);

}  // namespace vestrel::shell
