#pragma once

#include <string>
#include <string_view>

namespace vestrel::desktop {

// The backend base URL as the rest of the system sees it: every trailing "/" removed,
// nothing else touched (white space and inner slashes stay).
std::string stripTrailingSlashes(std::string_view url);

}  // namespace vestrel::desktop
