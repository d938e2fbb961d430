#pragma once
// A digest for names that must not say what they stand for (cache file names, the name of
// the session the web view holds).

#include <string>
#include <string_view>

namespace vestrel::http {

// Lower-case hex of the SHA-256 digest of data.
std::string SHA256Hex(std::string_view data);

}  // namespace vestrel::http
