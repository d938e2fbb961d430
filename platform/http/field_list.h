#pragma once
// Reading comma-separated header field values (Connection, Transfer-Encoding, Trailer…),
// shared by the server, the transport and the proxy so they agree on what a list holds.

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header_map.h"

namespace vestrel::http {

// Without the optional white space (spaces and tabs) around it.
inline std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn for each comma-separated, trimmed, non-empty element of the values.
template <typename Fn>
void ForEachListElement(const std::vector<std::string>& values, Fn&& fn) {
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      if (!item.empty()) fn(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
}

// Whether a list of the values names token (compared without regard to ASCII case): a
// Connection list that holds "upgrade", an Upgrade list that holds "websocket".
inline bool ListContains(const std::vector<std::string>* values, std::string_view token) {
  if (!values) return false;
  bool found = false;
  ForEachListElement(*values, [&](std::string_view item) {
    if (HeaderMap::EqualFold(item, token)) found = true;
  });
  return found;
}

}  // namespace vestrel::http
