#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vestrel::desktop {

// The backend base URL as the rest of the system sees it: every trailing "/" removed,
// nothing else touched (white space and inner slashes stay).
std::string stripTrailingSlashes(std::string_view url);

// "http://127.0.0.1:<port>" for a port given as text (decimal digits only, 1 to 65535);
// nothing for any other text. What the test build's --e2e-backend-port names.
std::optional<std::string> loopbackBackendURL(std::string_view port);

}  // namespace vestrel::desktop
