#pragma once
// Checks both of the server's protocols make of a request's and an answer's fields, so
// HTTP/1.1 and HTTP/2 agree on them.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/field_list.h"
#include "platform/http/header_map.h"

namespace vestrel::http {

// The Content-Length a handler declared, or -1 when it declared none or one that is not a
// single non-negative number (such a value is not passed on).
inline int64_t DeclaredLength(const HeaderMap& h) {
  const std::vector<std::string>* values = h.Values("Content-Length");
  if (!values || values->empty()) return -1;
  int64_t result = -1;
  for (const std::string& raw : *values) {
    std::string_view v = TrimOWS(raw);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
    if (result >= 0 && n != result) return -1;
    result = n;
  }
  return result;
}

// Host values as RFC 3986 allows them (a registered name, an IP literal, a port): nothing a
// handler that builds a URL or a path from the Host could be misled by.
inline bool ValidHost(std::string_view host) {
  for (unsigned char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace vestrel::http
