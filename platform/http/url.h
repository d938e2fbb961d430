#pragma once
// URL parsing as lenient as browsers are about what they send raw ("|", "^", "[", ...)
// yet strict about what would change meaning: a bad percent escape or a control
// character is an error, never passed on.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace vestrel::http {

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // for "scheme:opaque" forms without "//"
  std::string User;    // user information as written (escaped), without "@"
  bool HasUser = false;
  std::string Host;         // host or host:port, as written
  std::string Path;         // decoded path
  std::string RawPath;      // escaped path, only when it differs from the default escaping of Path
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // query as written, without "?"
  std::string Fragment;     // decoded fragment
  std::string RawFragment;  // escaped fragment, only when it differs from the default escaping

  bool IsAbs() const { return !Scheme.empty(); }
  // The escaped form of the path: RawPath when it is a valid escaping of Path, else Path
  // escaped by the default rules.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Path and query as a request line carries them ("/" when the path is empty).
  std::string RequestURI() const;
  std::string String() const;
  std::string Hostname() const;  // Host without port and without IPv6 brackets
  std::string Port() const;      // port digits, or empty
  // RFC 3986 section 5.2 reference resolution against this URL as base.
  URL ResolveReference(const URL& ref) const;
};

// Parses an absolute or relative URL reference, with fragment.
Result<URL> ParseURL(std::string_view raw);
// Parses a request target as a server receives it: an absolute path (or absolute URL, or
// "*"), without fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Ordered multimap of decoded query parameters.
struct QueryValues {
  std::vector<std::pair<std::string, std::string>> pairs;
  // First value of key, or empty.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// Decodes a raw query: pairs split on "&", "+" read as a space, percent escapes decoded.
// Pairs that do not decode are skipped; the first error is returned beside the rest.
struct ParsedQuery {
  QueryValues values;
  std::string error;  // empty when every pair decoded
};
ParsedQuery ParseQuery(std::string_view rawQuery);

Result<std::string> QueryUnescape(std::string_view s);  // "+" is a space
Result<std::string> PathUnescape(std::string_view s);   // "+" stays "+"
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);  // escapes one path segment ("/" too)

}  // namespace vestrel::http
