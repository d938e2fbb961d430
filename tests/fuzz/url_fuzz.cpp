// URL parsing and escaping. Beyond "no crash": what the origin writes from a parsed URL
// must read back as the same URL, or a request could reach the backend on another path
// than the one the router judged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/url.h"
#include "tests/fuzz/fuzz_check.h"

using namespace vestrel::http;

namespace {

void checkWrittenFormReadsBack(std::string_view in) {
  auto u = ParseURL(in);
  if (!u) return;
  const std::string s = u->String();
  auto again = ParseURL(s);
  FUZZ_CHECK(again.has_value(), "String() of a parsed URL does not parse", {"input", in},
             {"String()", s});
  FUZZ_CHECK(again->String() == s, "String() is not stable", {"input", in}, {"first", s},
             {"second", again->String()});
  // A path that begins with "//" and has no authority in front is written behind "/." so
  // that it does not read as one; the dot segment is the only change allowed.
  const bool dotted = u->Host.empty() && u->Path.starts_with("//") && s.starts_with("/.//");
  const std::string path = dotted ? "/." + u->Path : u->Path;
  FUZZ_CHECK(again->Scheme == u->Scheme && again->Host == u->Host && again->Path == path &&
                 again->Fragment == u->Fragment,
             "String() changes what the URL means", {"input", in}, {"String()", s},
             {"path before", u->Path}, {"path after", again->Path});
  (void)u->Hostname();
  (void)u->Port();

  // The references a page resolves against the backend's base.
  static const URL base = *ParseURL("http://127.0.0.1:8080/app/page?x=1");
  const std::string resolved = base.ResolveReference(*u).String();
  FUZZ_CHECK(ParseURL(resolved).has_value(), "a resolved reference does not parse", {"input", in},
             {"resolved", resolved});
}

void checkRequestTarget(std::string_view in) {
  auto t = ParseRequestURI(in);
  // An opaque target ("GET mailto:x") has no path to keep; the transport refuses to send it.
  if (!t || !t->Opaque.empty()) return;
  // What the proxy sends upstream is rebuilt from the parsed target.
  const std::string uri = t->RequestURI();
  auto again = ParseRequestURI(uri);
  FUZZ_CHECK(again.has_value(), "RequestURI() of a parsed target does not parse", {"input", in},
             {"RequestURI()", uri});
  // An empty path is sent as "/", which is what it means. The query may come out with
  // more of it escaped, but it must decode to the same pairs.
  const std::string path = t->Path.empty() ? "/" : t->Path;
  FUZZ_CHECK(again->Path == path, "RequestURI() sends another path than was received",
             {"input", in}, {"RequestURI()", uri}, {"path before", t->Path},
             {"path after", again->Path});
  const auto before = ParseQuery(t->RawQuery);
  const auto after = ParseQuery(again->RawQuery);
  FUZZ_CHECK(
      before.values.pairs == after.values.pairs && before.error.empty() == after.error.empty(),
      "RequestURI() sends a query that decodes differently", {"input", in}, {"RequestURI()", uri});
  FUZZ_CHECK(again->RequestURI() == uri, "RequestURI() is not stable", {"input", in},
             {"first", uri}, {"second", again->RequestURI()});
}

void checkEscaping(std::string_view in) {
  const std::string q = QueryEscape(in);
  auto qBack = QueryUnescape(q);
  FUZZ_CHECK(qBack && *qBack == in, "QueryUnescape(QueryEscape(s)) != s", {"input", in},
             {"escaped", q});
  const std::string p = PathEscape(in);
  auto pBack = PathUnescape(p);
  FUZZ_CHECK(pBack && *pBack == in, "PathUnescape(PathEscape(s)) != s", {"input", in},
             {"escaped", p});
  FUZZ_CHECK(p.find('/') == std::string::npos, "PathEscape left a '/' in a segment", {"input", in},
             {"escaped", p});
  (void)ParseQuery(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkWrittenFormReadsBack(in);
  checkRequestTarget(in);
  checkEscaping(in);
  return 0;
}
