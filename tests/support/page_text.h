#pragma once
// Small pieces for the pages a window test serves.

#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace vestrel::testing {

// A page's text as it comes, without a declared length (streamed), as many sites send theirs.
inline void WriteText(http::ResponseWriter& w, std::string_view type, std::string_view body) {
  w.Header().Set("Content-Type", type);
  (void)w.Write(body);
}

// text with every what in it replaced by with: a page's placeholders filled in.
inline std::string Replaced(std::string text, std::string_view what, std::string_view with) {
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.replace(at, what.size(), with);
  return text;
}

}  // namespace vestrel::testing
