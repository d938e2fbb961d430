#include "platform/http/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "platform/base/text.h"
#include "platform/http/quote.h"

namespace vestrel::http {
namespace {

// Character classes, one bit each, so a single table lookup answers "may this byte stay raw".
enum : uint16_t {
  kUnreserved = 1 << 0,   // ALPHA DIGIT - . _ ~
  kSubDelim = 1 << 1,     // ! $ & ' ( ) * + , ; =
  kColonAt = 1 << 2,      // : @
  kSlash = 1 << 3,        // /
  kQuestion = 1 << 4,     // ?
  kBrowserRaw = 1 << 5,   // what browsers send unescaped: | ^ [ ] { } ` " < > and non-ASCII
  kSegmentKeep = 1 << 6,  // kept by PathEscape
  kPrintable = 1 << 7,    // 0x21..0x7e and non-ASCII
};

// What the default escaping keeps raw; everything else becomes %XX.
constexpr uint16_t kPathKeep = kUnreserved | kSubDelim | kColonAt | kSlash;
constexpr uint16_t kFragmentKeep = kPathKeep | kQuestion;
// What a written (raw) form may hold besides valid escapes and still be handed on as is.
constexpr uint16_t kPathAllowed = kPathKeep | kBrowserRaw;
constexpr uint16_t kFragmentAllowed = kFragmentKeep | kBrowserRaw;
// User information also holds ':'; a raw '@' is read in, never written out.
constexpr uint16_t kUserinfoKeep = kUnreserved | kSubDelim;

constexpr std::array<uint16_t, 256> makeClasses() {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') t[c] |= kUnreserved | kSegmentKeep;
    if (c >= 0x21 && c != 0x7f) t[c] |= kPrintable;
    if (c >= 0x80) t[c] |= kBrowserRaw;
  }
  for (unsigned char c : std::string_view("!$&'()*+,;=")) t[c] |= kSubDelim;
  // A segment keeps no ';' (some servers cut path parameters there) and no ':' (a first segment
  // with a colon would read as a scheme).
  for (unsigned char c : std::string_view("!$&'()*+,=@")) t[c] |= kSegmentKeep;
  t[':'] |= kColonAt;
  t['@'] |= kColonAt;
  t['/'] |= kSlash;
  t['?'] |= kQuestion;
  for (unsigned char c : std::string_view("|^[]{}`\"<>")) t[c] |= kBrowserRaw;
  return t;
}

constexpr std::array<uint16_t, 256> kClasses = makeClasses();

bool inClass(char c, uint16_t mask) {
  return (kClasses[static_cast<unsigned char>(c)] & mask) != 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validEscapeAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

char decodeAt(std::string_view s, size_t i) {
  return static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
}

void appendEscaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Quotes text for an error message; whatever the input holds, the message stays one clean line.
std::string quote(std::string_view s) {
  constexpr size_t kMaxShown = 200;
  if (s.size() <= kMaxShown) return Quote(s);
  return "\"" + escapeControls(s.substr(0, kMaxShown), true) + "...\"";
}

Error badEscape(std::string_view s, size_t i) {
  return Error("invalid URL escape " + quote(s.substr(i, 3)));
}

// The first malformed escape in s, if any, as an error.
std::optional<Error> checkEscapes(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (!validEscapeAt(s, i)) return badEscape(s, i);
  }
  return std::nullopt;
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (!validEscapeAt(s, i)) return Fail(badEscape(s, i));
      out += decodeAt(s, i);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string escape(std::string_view s, uint16_t keep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    if (inClass(c, keep)) {
      out += c;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// True when raw is exactly what the default escaping (keep) makes of its own decoding: only kept
// bytes raw, and escapes only for bytes that need them, in upper-case hex. Lets the parser skip
// RawPath/RawFragment without building the default form.
bool isDefaultEscaping(std::string_view raw, uint16_t keep) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      if (!inClass(c, keep)) return false;
      continue;
    }
    if (!validEscapeAt(raw, i)) return false;
    for (size_t j = i + 1; j <= i + 2; ++j) {
      if (raw[j] >= 'a' && raw[j] <= 'f') return false;
    }
    if (inClass(decodeAt(raw, i), keep)) return false;
    i += 2;
  }
  return true;
}

// Keeps valid escapes and allowed bytes as written, escapes the rest (a stray '%' too, and the
// bytes in alsoEscape).
std::string repairEscaping(std::string_view raw, uint16_t allowed,
                           std::string_view alsoEscape = {}) {
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && validEscapeAt(raw, i)) {
      out.append(raw.substr(i, 3));
      i += 2;
    } else if (c != '%' && inClass(c, allowed) && alsoEscape.find(c) == std::string_view::npos) {
      out += c;
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// True when raw holds only allowed bytes and valid escapes, and decodes to exactly decoded.
bool validEncodingOf(std::string_view raw, std::string_view decoded, uint16_t allowed) {
  size_t j = 0;
  for (size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (c == '%') {
      if (!validEscapeAt(raw, i)) return false;
      c = decodeAt(raw, i);
      i += 2;
    } else if (!inClass(c, allowed)) {
      return false;
    }
    if (j >= decoded.size() || decoded[j] != c) return false;
  }
  return j == decoded.size();
}

// The written form to remember beside a decoded value: empty when the default escaping
// reproduces it, else the written form with any byte that may not go out raw escaped.
std::string rawFormToKeep(std::string_view written, uint16_t keep, uint16_t allowed) {
  if (isDefaultEscaping(written, keep)) return {};
  std::string fixed = repairEscaping(written, allowed);
  if (isDefaultEscaping(fixed, keep)) return {};
  return fixed;
}

std::string escapedOrRaw(const std::string& decoded, const std::string& raw, uint16_t keep,
                         uint16_t allowed) {
  if (!raw.empty() && validEncodingOf(raw, decoded, allowed)) return raw;
  return escape(decoded, keep, false);
}

// Writes a query as written, but with the bytes that would end it or break a request line
// ('#', space, control characters) escaped; decoding gives the same values either way.
void appendQuery(std::string& out, std::string_view query) {
  for (char c : query) {
    if (c == '#' || !inClass(c, kPrintable)) {
      appendEscaped(out, c);
    } else {
      out += c;
    }
  }
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

Result<URL> parseFail(std::string_view raw, Error cause) {
  return Fail(Wrap("parse " + quote(raw), std::move(cause)));
}

// Splits "scheme:" off the front, or returns an empty scheme when there is none.
Result<std::string_view> takeScheme(std::string_view& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c != ':') return std::string_view();
    if (i == 0) return Fail("missing protocol scheme");
    std::string_view scheme = rest.substr(0, i);
    rest.remove_prefix(i + 1);
    return scheme;
  }
  return std::string_view();
}

std::optional<Error> checkPort(std::string_view port, std::string_view host) {
  // port is empty or starts with ':'; an empty port after the colon is allowed.
  if (std::all_of(port.begin() + std::min<size_t>(1, port.size()), port.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return Error("invalid port " + quote(port) + " after host " + quote(host));
}

std::optional<Error> checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    std::string_view literal = host.substr(1, close - 1);
    std::string_view zone;
    if (size_t pct = literal.find('%'); pct != std::string_view::npos) {
      if (literal.substr(pct, 3) != "%25" || pct + 3 == literal.size()) {
        return Error("invalid IPv6 zone in host " + quote(host));
      }
      zone = literal.substr(pct + 3);
      literal = literal.substr(0, pct);
    }
    bool hasColon = literal.find(':') != std::string_view::npos;
    bool chars = std::all_of(literal.begin(), literal.end(),
                             [](char c) { return hexValue(c) >= 0 || c == ':' || c == '.'; });
    if (!hasColon || !chars) return Error("invalid IPv6 address in host " + quote(host));
    if (auto e = checkEscapes(zone)) return e;
    for (char c : zone) {
      if (c != '%' && !inClass(c, kUnreserved)) {
        return Error("invalid IPv6 zone in host " + quote(host));
      }
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      return Error("invalid character after IPv6 address in host " + quote(host));
    }
    return checkPort(after, host);
  }
  std::string_view name = host;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (auto e = checkPort(host.substr(colon), host)) return e;
    name = host.substr(0, colon);
  }
  if (auto e = checkEscapes(name)) return e;
  for (char c : name) {
    if (c != '%' && !inClass(c, kUnreserved | kSubDelim)) {
      return Error("invalid character " + quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  return std::nullopt;
}

std::optional<Error> parseAuthority(std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (auto e = checkEscapes(user)) return e;
    // '@' is tolerated here since only the last one ends the user information.
    for (char c : user) {
      if (c != '%' && c != ':' && c != '@' && !inClass(c, kUserinfoKeep)) {
        return Error("invalid userinfo");
      }
    }
    u.User.assign(user);
    u.HasUser = true;
    host = authority.substr(at + 1);
  }
  if (auto e = checkHost(host)) return e;
  u.Host.assign(host);
  return std::nullopt;
}

std::optional<Error> setPath(URL& u, std::string_view written) {
  auto path = unescape(written, false);
  if (!path) return path.error();
  u.Path = std::move(*path);
  u.RawPath = rawFormToKeep(written, kPathKeep, kPathAllowed);
  return std::nullopt;
}

std::optional<Error> setFragment(URL& u, std::string_view written) {
  auto fragment = unescape(written, false);
  if (!fragment) return fragment.error();
  u.Fragment = std::move(*fragment);
  u.RawFragment = rawFormToKeep(written, kFragmentKeep, kFragmentAllowed);
  return std::nullopt;
}

// Parses everything but the fragment. A request target differs from a reference: it is never
// relative, and "//x" there is a path, not an authority.
Result<URL> parse(std::string_view rest, bool viaRequest) {
  URL u;
  if (rest.empty()) {
    if (viaRequest) return Fail("empty URL");
    return u;
  }
  if (viaRequest && rest == "*") {
    u.Path = "*";
    return u;
  }
  auto scheme = takeScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.Scheme = asciiLower(*scheme);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      if (auto e = checkEscapes(rest)) return Fail(std::move(*e));
      u.Opaque.assign(rest);
      return u;
    }
    if (viaRequest) return Fail("invalid URI for request");
    // "a:b" would have been a scheme; a relative path must not look like one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  bool authority =
      rest.starts_with("//") && (!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///")));
  if (authority) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    if (auto e = parseAuthority(auth.substr(0, slash), u)) return Fail(std::move(*e));
  }
  if (auto e = setPath(u, rest)) return Fail(std::move(*e));
  return u;
}

std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto dropLastSegment = [&out] {
    size_t slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

// Sets Path and RawPath from an escaped path that is known to be a valid encoding.
void setEscapedPath(URL& u, std::string escaped) {
  auto path = unescape(escaped, false);
  if (!path) {  // only reachable through hand-set fields; keep the text rather than lose it
    u.Path = std::move(escaped);
    u.RawPath.clear();
    return;
  }
  u.Path = std::move(*path);
  if (isDefaultEscaping(escaped, kPathKeep)) {
    u.RawPath.clear();
  } else {
    u.RawPath = std::move(escaped);
  }
}

}  // namespace

std::string URL::EscapedPath() const {
  return escapedOrRaw(Path, RawPath, kPathKeep, kPathAllowed);
}

std::string URL::EscapedFragment() const {
  return escapedOrRaw(Fragment, RawFragment, kFragmentKeep, kFragmentAllowed);
}

std::string URL::RequestURI() const {
  std::string out;
  if (!Opaque.empty()) {
    // "scheme://host/path" written as opaque "//host/path" still needs its scheme.
    if (Opaque.starts_with("//")) {
      out = Scheme;
      out += ':';
    }
    out += repairEscaping(Opaque, kPrintable, "#?");
  } else {
    out = EscapedPath();
    if (out.empty()) out = "/";
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    appendQuery(out, RawQuery);
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  out.reserve(Scheme.size() + User.size() + Host.size() + Path.size() + RawQuery.size() +
              Fragment.size() + 16);
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    // Parsed opaque text never holds these; hand-set text must not gain a query or fragment.
    out += repairEscaping(Opaque, kPrintable, "#?");
  } else {
    std::string path = EscapedPath();
    bool authority = !Host.empty() || HasUser || (!Scheme.empty() && path.starts_with('/'));
    if (authority) {
      out += "//";
      if (HasUser) {
        // Only ':' and escapes may stay: a raw '@' in the user part is read differently by
        // different parsers, which would change which host is meant.
        out += repairEscaping(User, kUserinfoKeep | kColonAt, "@");
        out += '@';
      }
      out += Host;
      if (!path.empty() && path[0] != '/') out += '/';
    } else if (path.starts_with("//")) {
      // Without an authority a leading "//" would read as one; "/." keeps it a path.
      out += "/.";
    } else if (Scheme.empty()) {
      size_t colon = path.find(':');
      if (colon != std::string::npos && path.find('/') > colon) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    appendQuery(out, RawQuery);
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  size_t colon = host.find(':');
  // More than one colon without brackets is an IPv6 address with no port to strip.
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    return Host;
  }
  return std::string(host.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view host = Host;
  if (host.starts_with('[')) {
    size_t close = host.find("]:");
    return close == std::string_view::npos ? std::string() : std::string(host.substr(close + 2));
  }
  size_t colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    return {};
  }
  std::string_view port = host.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  return std::string(port);
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.HasUser) {
    // Absolute or network-path reference: only its own dot segments go.
    if (url.Scheme.empty()) url.Scheme = Scheme;
    if (url.Opaque.empty()) setEscapedPath(url, removeDotSegments(ref.EscapedPath()));
    return url;
  }
  url.Scheme = Scheme;
  url.User = User;
  url.HasUser = HasUser;
  url.Host = Host;
  if (ref.Opaque.empty() && ref.Path.empty()) {
    url.Opaque = Opaque;
    url.Path = Path;
    url.RawPath = RawPath;
    if (ref.RawQuery.empty() && !ref.ForceQuery) {
      url.RawQuery = RawQuery;
      url.ForceQuery = ForceQuery;
    }
    return url;
  }
  // Merging works on escaped forms, so that "%2F" stays inside its segment and is not
  // taken for a separator.
  std::string refPath = ref.Opaque.empty() ? ref.EscapedPath() : ref.Opaque;
  std::string merged;
  if (refPath.starts_with('/')) {
    merged = std::move(refPath);
  } else {
    std::string basePath = Opaque.empty() ? EscapedPath() : Opaque;
    if (basePath.empty() && (!Host.empty() || HasUser)) {
      merged = "/";
    } else {
      size_t slash = basePath.rfind('/');
      if (slash != std::string::npos) merged = basePath.substr(0, slash + 1);
    }
    merged += refPath;
  }
  url.Opaque.clear();
  setEscapedPath(url, removeDotSegments(merged));
  return url;
}

Result<URL> ParseURL(std::string_view raw) {
  if (hasControl(raw)) return parseFail(raw, Error("invalid control character in URL"));
  std::string_view rest = raw;
  std::string_view fragment;
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    rest = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  auto u = parse(rest, false);
  if (!u) return parseFail(raw, std::move(u.error()));
  if (hash != std::string_view::npos) {
    if (auto e = setFragment(*u, fragment)) return parseFail(raw, std::move(*e));
  }
  return u;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  if (hasControl(raw)) return parseFail(raw, Error("invalid control character in URL"));
  if (raw.find(' ') != std::string_view::npos) {
    return parseFail(raw, Error("invalid space in request URI"));
  }
  auto u = parse(raw, true);
  if (!u) return parseFail(raw, std::move(u.error()));
  return u;
}

std::string QueryValues::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

bool QueryValues::Has(std::string_view key) const {
  return std::any_of(pairs.begin(), pairs.end(), [key](const auto& p) { return p.first == key; });
}

ParsedQuery ParseQuery(std::string_view rawQuery) {
  ParsedQuery result;
  auto keepFirst = [&result](std::string message) {
    if (result.error.empty()) result.error = std::move(message);
  };
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting on ';' too is a parser difference a proxy and its upstream could disagree on.
    if (pair.find(';') != std::string_view::npos) {
      keepFirst("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      keepFirst(key.error().message);
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      keepFirst(value.error().message);
      continue;
    }
    result.values.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return result;
}

Result<std::string> QueryUnescape(std::string_view s) {
  return unescape(s, true);
}

Result<std::string> PathUnescape(std::string_view s) {
  return unescape(s, false);
}

std::string QueryEscape(std::string_view s) {
  return escape(s, kUnreserved, true);
}

std::string PathEscape(std::string_view s) {
  return escape(s, kSegmentKeep, false);
}

}  // namespace vestrel::http
