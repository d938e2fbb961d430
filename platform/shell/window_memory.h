#pragma once
// What the window remembers between runs: its size, whether it was maximised, the zoom
// level. The file is small JSON; anything that does not read as one is ignored whole, so a
// broken or foreign file costs the user a default window, never a start.

#include <optional>
#include <string>
#include <string_view>

namespace vestrel::shell {

struct WindowMemory {
  int Width = 0, Height = 0;  // the window's size while neither maximised nor fullscreen
  bool Maximised = false;
  double Zoom = 1.0;
};

// The zoom levels the window offers; a remembered zoom outside them is not taken.
inline constexpr double kMinZoom = 0.3, kMaxZoom = 3.0;

// The file's text, or nothing when it is not a well-formed memory: not JSON, sizes that are
// missing or not positive, a zoom out of range.
std::optional<WindowMemory> ParseWindowMemory(std::string_view text);
std::string WindowMemoryJSON(const WindowMemory& m);

// The remembered size made to fit the screen's work area it will open on (a smaller
// monitor, a lower resolution since), never below the window's minimum.
WindowMemory FitToScreen(WindowMemory m, int screenWidth, int screenHeight, int minWidth,
                         int minHeight);

}  // namespace vestrel::shell
