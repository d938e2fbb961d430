#include "platform/http/cookie.h"

#include <limits>

#include "platform/http/field_list.h"

namespace vestrel::http {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

bool isControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A Max-Age value by the meanings of Cookie::MaxAge, or none when it is unusable and an
// earlier Max-Age attribute, if any, should stand (RFC 6265 section 5.2.2).
std::optional<int64_t> maxAge(std::string_view v) {
  if (!v.empty() && v.front() == '-')
    return allDigits(v.substr(1)) ? std::optional<int64_t>(-1) : std::nullopt;
  if (!allDigits(v)) return std::nullopt;
  size_t nonZero = v.find_first_not_of('0');
  if (nonZero == std::string_view::npos) return -1;  // "0", "00": expire now
  // "0300" might mean 300 or octal 192; rather than guess, the attribute counts as unusable.
  if (nonZero != 0) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (char c : v) {
    int d = c - '0';
    if (n > (kMax - d) / 10) return kMax;  // forever, as far as 64 bits go
    n = n * 10 + d;
  }
  return n;
}

void applyAttribute(Cookie& c, std::string_view av) {
  size_t eq = av.find('=');
  std::string_view name = TrimOWS(av.substr(0, eq));
  std::string_view value =
      eq == std::string_view::npos ? std::string_view() : TrimOWS(av.substr(eq + 1));
  if (HeaderMap::EqualFold(name, "max-age")) {
    if (auto secs = maxAge(value)) c.MaxAge = *secs;
  } else if (HeaderMap::EqualFold(name, "expires")) {
    if (auto t = ParseHTTPDate(value)) c.Expires = *t;
  } else if (HeaderMap::EqualFold(name, "httponly")) {
    c.HttpOnly = true;
  } else if (HeaderMap::EqualFold(name, "path")) {
    // The last Path wins even when it is empty or relative, which a cookie store then
    // replaces by its default path (RFC 6265 section 5.2.4); an earlier good one is not kept.
    c.Path = std::string(value);
  }
}

}  // namespace

bool ValidCookieName(std::string_view name) {
  if (name.empty() || isSpace(name.front()) || isSpace(name.back())) return false;
  for (char ch : name)
    if (isControl(ch) || ch == ';' || ch == '=') return false;
  return true;
}

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  // A control character other than a tab makes the whole line suspect: it cannot come from
  // a well-behaved server and could hide one cookie inside another.
  for (char ch : line)
    if (isControl(ch) && ch != '\t') return std::nullopt;

  size_t semi = line.find(';');
  std::string_view pair = line.substr(0, semi);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimOWS(pair.substr(0, eq));
  std::string_view value = TrimOWS(pair.substr(eq + 1));
  if (!ValidCookieName(name)) return std::nullopt;
  for (char ch : value)
    if (isControl(ch)) return std::nullopt;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);

  Cookie c;
  c.Name = std::string(name);
  c.Value = std::string(value);
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  while (!rest.empty()) {
    size_t next = rest.find(';');
    applyAttribute(c, rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
  }
  return c;
}

std::vector<Cookie> ParseSetCookies(const std::vector<std::string>& lines) {
  std::vector<Cookie> out;
  if (lines.size() > kMaxSetCookieLines) return out;
  for (const auto& line : lines)
    if (auto c = ParseSetCookie(line)) out.push_back(std::move(*c));
  return out;
}

std::vector<Cookie> ParseSetCookies(const HeaderMap& header) {
  const auto* lines = header.Values("Set-Cookie");
  if (lines == nullptr) return {};
  return ParseSetCookies(*lines);
}

std::string WriteCookieHeader(const std::vector<Cookie>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    if (!ValidCookieName(c.Name)) continue;
    std::string value;
    value.reserve(c.Value.size());
    for (char ch : c.Value)
      if (!isControl(ch) && ch != '"' && ch != ';' && ch != '\\') value.push_back(ch);
    if (!out.empty()) out += "; ";
    out += c.Name;
    out += '=';
    if (value.find_first_of(" ,") != std::string::npos) {
      out += '"';
      out += value;
      out += '"';
    } else {
      out += value;
    }
  }
  return out;
}

}  // namespace vestrel::http
