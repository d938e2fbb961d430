#pragma once
// Cookies between a backend and a client that keeps them itself: Set-Cookie lines read by
// the rules of RFC 6265 section 5.2, and the request's Cookie header written back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/field_list.h"
#include "platform/http/header_map.h"
#include "platform/http/http_date.h"

namespace vestrel::http {

// One cookie: what a Set-Cookie line says, or (Name and Value only) one pair to send.
// Domain, Secure, HttpOnly, SameSite and unknown attributes are read past and not kept.
struct Cookie {
  std::string Name;
  std::string Value;  // without the double quotes it may have been sent in
  std::string Path;   // the Path attribute as written (trimmed); empty when absent
  // Greater than 0: the Max-Age attribute's seconds (a number too large for 64 bits is held
  // as the largest one). 0: absent or unusable (not an integer, or a non-zero number with a
  // leading zero). Less than 0: the attribute said 0 or a negative number, "expire now".
  int64_t MaxAge = 0;
  std::optional<SysTime> Expires;  // absent, or not a date ParseHTTPDate accepts: none
  bool HttpOnly = false;           // the HttpOnly attribute: no page script may see it

  bool operator==(const Cookie&) const = default;
};

// A response that sets more cookies than this sets none: it bounds the work and the session
// file that one response can cause.
inline constexpr size_t kMaxSetCookieLines = 3000;

// Reads one Set-Cookie line; none when the line gives no cookie: no "=" before the first
// ";", an empty name, or a control character in the name or value.
std::optional<Cookie> ParseSetCookie(std::string_view line);

// Every line's cookie in the order of the lines, skipping lines that give none; an empty
// list when there are more than kMaxSetCookieLines lines.
std::vector<Cookie> ParseSetCookies(const std::vector<std::string>& lines);
// The same for all "Set-Cookie" values of a header map (none when it has none).
std::vector<Cookie> ParseSetCookies(const HeaderMap& header);

// Whether a name can be sent in a Cookie header unchanged: not empty, no control character,
// no ";" or "=", no space at either end.
bool ValidCookieName(std::string_view name);

// Calls fn(pair, name, value) for each ";"-separated pair of a request's Cookie field, each
// without the white space around it ("a" has the name "a" and no value; an empty pair gives
// three empty views).
template <class Fn>
void ForEachCookiePair(std::string_view field, Fn&& fn) {
  while (!field.empty()) {
    size_t end = field.find(';');
    std::string_view pair = TrimOWS(field.substr(0, end));
    field.remove_prefix(end == std::string_view::npos ? field.size() : end + 1);
    size_t eq = pair.find('=');
    std::string_view name = TrimOWS(pair.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : TrimOWS(pair.substr(eq + 1));
    fn(pair, name, value);
  }
}

// The value of a request's Cookie header: "name=value" pairs joined by "; ", in the given
// order. Bytes a value cannot carry (controls, '"', ';', '\') are dropped from it, and a
// value holding a space or a comma is put in double quotes. Cookies whose name is not valid
// are left out, so the result may be empty even for a non-empty list.
std::string WriteCookieHeader(const std::vector<Cookie>& cookies);

}  // namespace vestrel::http
