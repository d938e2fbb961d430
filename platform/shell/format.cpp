/*
 * Builds number text with std::to_chars, which ignores the locale, then trims it.
 */
#include "platform/shell/format.h"

#include <charconv>
#include <cmath>

namespace vestrel::shell {

std::string FormatDecimal(double v, int maxFraction) {
  if (!std::isfinite(v)) return "0";
  if (maxFraction < 0) maxFraction = 0;
  char buf[400];  // the largest double in fixed notation has 309 digits before the point
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, maxFraction);
  // A maxFraction too large for buf ends here.
  if (ec != std::errc()) return "0";
  std::string out(buf, end);
  // Without a point the zeros count: "100" must not shrink to "1".
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  // Small negatives land here too: -0.0001 at 3 digits is trimmed from "-0.000".
  if (out == "-0") out = "0";
  return out;
}

std::string CSSColor(Color c) {
  return "rgba(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) +
         "," + FormatDecimal(c.A / 255.0, 3) + ")";
}

}  // namespace vestrel::shell
