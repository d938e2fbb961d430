#pragma once

#include <string>
#include <string_view>

namespace vestrel::desktop {

// Standard base64 (RFC 4648): standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace vestrel::desktop
