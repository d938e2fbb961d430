#pragma once

#include <string>
#include <string_view>

namespace vestrel::desktop {

// The backend base URL as the rest of the system sees it: every trailing "/" removed,
// nothing else touched (white space and inner slashes stay).
std::string stripTrailingSlashes(std::string_view url);

// The backend base URL of this build: the BACKEND_URL build setting without trailing "/".
// Defined in a source generated per executable, so one core library serves builds for
// different backends.
std::string resolveBackendURL();

}  // namespace vestrel::desktop
