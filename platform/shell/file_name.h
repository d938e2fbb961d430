#pragma once
// File names the shell makes up for the user (a printed page's PDF): what a title can
// become on any Linux file system without leading into another folder or hiding the file.

#include <string>
#include <string_view>

namespace vestrel::shell {

// title as a file name: no slashes or control characters, no leading dots or spaces, at most
// kMaxFileNameBytes bytes (cut at a character's boundary, before any extension is added);
// fallback when nothing is left. title is UTF-8; invalid bytes are dropped.
inline constexpr size_t kMaxFileNameBytes = 200;
std::string FileNameFromTitle(std::string_view title, std::string_view fallback);

}  // namespace vestrel::shell
