/*
 * Finds tags in an HTML page by scanning its bytes, without building a document, and splices text
 * in at the place found. Insertion tries three start tags in turn and returns a new string, while
 * FindHeadClose only reports an offset and leaves the insertion to its caller. Both searches
 * compare through StartsWithFold.
 */
#include "platform/shell/html_insert.h"

#include <cstring>

#include "platform/http/header_map.h"

namespace vestrel::shell {
namespace {

// Position just past the start tag "<name ...>" found case-insensitively, or npos.
size_t afterStartTag(std::string_view html, std::string_view name) {
  for (size_t at = 0; at < html.size(); ++at) {
    at = html.find('<', at);
    if (at == std::string_view::npos) return at;
    std::string_view rest = html.substr(at + 1);
    if (!StartsWithFold(rest, name)) continue;
    // The text ends right after the name, so the tag is never closed and no later "<" is left to
    // try.
    if (rest.size() == name.size()) return std::string_view::npos;
    char next = rest[name.size()];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\n' && next != '\r' &&
        next != '\f') {
      continue;  // "<header" is not "<head"
    }
    size_t close = html.find('>', at);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  // The length test comes first, so a string shorter than the prefix is simply no match.
  return s.size() >= prefix.size() &&
         http::HeaderMap::EqualFold(s.substr(0, prefix.size()), prefix);
}

bool IsHTML(std::string_view contentType) {
  return StartsWithFold(contentType, "text/html");
}

std::string InsertScriptsAtHeadStart(std::string_view html) {
  return InsertAtHeadStart(html, kScriptTags);
}

std::string InsertAtHeadStart(std::string_view html, std::string_view text) {
  // For "<!DOCTYPE html><p>" the first two searches fail and the third gives 15, just past the
  // doctype. Text placed before a doctype would put browsers in quirks mode.
  size_t at = afterStartTag(html, "head");
  if (at == std::string_view::npos) at = afterStartTag(html, "html");
  if (at == std::string_view::npos) at = afterStartTag(html, "!doctype");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + text.size());
  out.append(html.substr(0, at));
  out.append(text);
  out.append(html.substr(at));
  return out;
}

size_t FindHeadClose(std::string_view html) {
  constexpr std::string_view kHeadClose = "</head>";
  // Pages run to megabytes: memchr finds each candidate "<" at memory speed.
  const char* data = html.data();
  size_t pos = 0;
  while (pos + kHeadClose.size() <= html.size()) {
    // Looks only where a whole "</head>" still fits: in 10 bytes from pos 0 it searches 4, offsets
    // 0 to 3. The loop's condition keeps this unsigned count at 1 or more.
    const void* lt = std::memchr(data + pos, '<', html.size() - pos - kHeadClose.size() + 1);
    if (!lt) return std::string_view::npos;
    pos = static_cast<size_t>(static_cast<const char*>(lt) - data);
    if (StartsWithFold(html.substr(pos), kHeadClose)) return pos;
    ++pos;
  }
  return std::string_view::npos;
}

}  // namespace vestrel::shell
