#pragma once
// Text helpers for protocol and file text: UTF-8 sequences, ASCII-only case folding (the
// folding protocols ask for, independent of the locale) and JSON strings.

#include <cstddef>
#include <string>
#include <string_view>

namespace vestrel {

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII; otherwise the shortest form,
// no surrogates, at most U+10FFFF), or 0 when there is none. i must be below s.size().
size_t utf8Length(std::string_view s, size_t i);

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// s with A-Z folded to a-z; every other byte as it is.
std::string asciiLower(std::string_view s);
// Whether a and b are equal once A-Z are folded to a-z.
bool equalFold(std::string_view a, std::string_view b);

// The escape that makes c safe inside a JSON string pasted into HTML or a script ("<",
// ">" and "&" as \u escapes, so "</script>" and "<!--" cannot occur), or empty when c
// needs none.
std::string_view htmlSafeJSONEscape(char c);

// Appends s as a JSON string whose bytes are safe to paste into HTML or a script: the
// characters above escaped, and U+2028 and U+2029, which end a line in older JavaScript.
// Control characters become escapes; invalid UTF-8 becomes U+FFFD, so the result is
// always valid JSON.
void appendJSONString(std::string& out, std::string_view s);

// s with control characters (C0 and DEL) as \n, \r, \t or \xNN, so that text from
// outside stays on one line of a log or a message. Quoted: also '"' and '\\' escaped and
// bytes that are not valid UTF-8 as \xNN, so the text reads back unambiguously between
// double quotes; otherwise every byte from 0x80 up is kept as it is.
std::string escapeControls(std::string_view s, bool quoted = false);

// Text or an attribute value inside HTML: & < > " and ' as character references.
std::string htmlEscape(std::string_view s);

}  // namespace vestrel
