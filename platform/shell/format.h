#pragma once
// Numbers written into CSS, JSON and protocol text. The C library's printf family follows
// LC_NUMERIC, and under a Russian locale it writes "1,000": GTK's CSS parser then rejects a
// colour, and a page's script reads a different number. These never look at the locale.

#include <string>

#include "platform/shell/shell.h"

namespace vestrel::shell {

// v with at most maxFraction digits after the point, trailing zeros dropped: 1 -> "1",
// 0.50196 -> "0.502" (3 digits), -0.0 -> "0". Not-a-number and infinities give "0": no
// consumer of these texts accepts them.
std::string FormatDecimal(double v, int maxFraction);

// "rgba(251,246,238,1)": the colour as CSS, alpha as a fraction of one.
std::string CSSColor(Color c);

}  // namespace vestrel::shell
