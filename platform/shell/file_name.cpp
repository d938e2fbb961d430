/*
 * Builds a file name from a title one UTF-8 character at a time, then trims its ends; the fallback
 * is returned as given.
 */
#include "platform/shell/file_name.h"

#include "platform/base/text.h"

namespace vestrel::shell {

std::string FileNameFromTitle(std::string_view title, std::string_view fallback) {
  std::string name;
  for (size_t at = 0; at < title.size();) {
    size_t n = utf8Length(title, at);
    if (n == 0) {  // not UTF-8: dropped
      ++at;
      continue;
    }
    std::string_view one = title.substr(at, n);
    at += n;
    if (n == 1 && (static_cast<unsigned char>(one[0]) < 0x20 || one[0] == 0x7F)) {
      one = " ";  // a tab or line break of the title
    } else if (one == "/" || one == "\\") {
      one = "-";
    }
    // Tested before appending, so no character is split: at 199 bytes a two-byte one ends the loop
    // and the name stays at 199.
    if (name.size() + one.size() > kMaxFileNameBytes) break;
    name += one;
  }
  size_t start = name.find_first_not_of(". ");
  name.erase(0, start == std::string::npos ? name.size() : start);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? std::string(fallback) : name;
}

}  // namespace vestrel::shell
