/*
 * Turns the window's remembered state into JSON text and back, and fits a remembered size to a
 * screen. Parsing is all or nothing: a WindowMemory comes back only when each field found passes
 * its check. The writer emits the same four keys the parser looks up.
 */
#include "platform/shell/window_memory.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vestrel::shell {

namespace {
// Far beyond any screen; keeps a corrupt number from turning into a huge allocation.
constexpr int kMaxSide = 32768;
}  // namespace

std::optional<WindowMemory> ParseWindowMemory(std::string_view text) {
  // With exceptions off, broken text gives a discarded value, which is no object either.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto width = j.find("width"), height = j.find("height");
  if (width == j.end() || height == j.end() || !width->is_number_integer() ||
      !height->is_number_integer()) {
    return std::nullopt;
  }
  int64_t w = width->get<int64_t>(), h = height->get<int64_t>();
  // Checked at 64 bits, before narrowing: 4294967297 would become 1 as an int.
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  WindowMemory m;
  m.Width = static_cast<int>(w);
  m.Height = static_cast<int>(h);
  if (auto max = j.find("maximised"); max != j.end()) {
    if (!max->is_boolean()) return std::nullopt;
    m.Maximised = max->get<bool>();
  }
  if (auto zoom = j.find("zoom"); zoom != j.end()) {
    if (!zoom->is_number()) return std::nullopt;
    double z = zoom->get<double>();
    // The slack admits a rounding error such as 3.0000000001, which is kept unclamped.
    if (!std::isfinite(z) || z < kMinZoom - 1e-9 || z > kMaxZoom + 1e-9) return std::nullopt;
    m.Zoom = z;
  }
  return m;
}

std::string WindowMemoryJSON(const WindowMemory& m) {
  // nlohmann writes numbers without the C locale's help: "1.25" under any LC_NUMERIC.
  nlohmann::json j = {
      {"width", m.Width}, {"height", m.Height}, {"maximised", m.Maximised}, {"zoom", m.Zoom}};
  return j.dump(2) + "\n";
}

WindowMemory FitToScreen(WindowMemory m, int screenWidth, int screenHeight, int minWidth,
                         int minHeight) {
  if (screenWidth > 0) m.Width = std::min(m.Width, screenWidth);
  if (screenHeight > 0) m.Height = std::min(m.Height, screenHeight);
  // The minimum comes last and wins: width 1200, screen 800, minimum 900 gives 900.
  m.Width = std::max(m.Width, minWidth);
  m.Height = std::max(m.Height, minHeight);
  return m;
}

}  // namespace vestrel::shell
