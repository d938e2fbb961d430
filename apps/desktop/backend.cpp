/*
 * Trims a backend base URL and builds a loopback one from a port given as text.
 */
#include "apps/desktop/backend.h"

#include <charconv>
#include <cstdint>

namespace vestrel::desktop {

std::string stripTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::optional<std::string> loopbackBackendURL(std::string_view port) {
  // Digits only: from_chars stops at the first other character without complaint.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return std::nullopt;
  uint32_t n = 0;
  std::from_chars(port.data(), port.data() + port.size(), n);
  // Five digits can reach 99999, hence the upper bound; "08080" passes and comes out as 8080.
  if (n == 0 || n > 65535) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(n);
}

}  // namespace vestrel::desktop
