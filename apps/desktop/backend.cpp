/*
 * Shortens the view first, then copies once; "///" gives an empty string.
 */
#include "apps/desktop/backend.h"

namespace vestrel::desktop {

std::string stripTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace vestrel::desktop
