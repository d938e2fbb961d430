#pragma once

#include <string>
#include <string_view>

namespace vestrel::http {

// A double-quoted, escaped form of s for messages: quotes and backslashes escaped,
// control characters as \n, \t, ... or \xNN, invalid UTF-8 bytes as \xNN; printable
// UTF-8 kept as it is.
std::string Quote(std::string_view s);

}  // namespace vestrel::http
