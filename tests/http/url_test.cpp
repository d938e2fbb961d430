#include "platform/http/url.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vestrel::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

void ExpectSameFields(const URL& got, const URL& want) {
  EXPECT_EQ(got.Scheme, want.Scheme);
  EXPECT_EQ(got.Opaque, want.Opaque);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.HasUser, want.HasUser);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.RawPath, want.RawPath);
  EXPECT_EQ(got.ForceQuery, want.ForceQuery);
  EXPECT_EQ(got.RawQuery, want.RawQuery);
  EXPECT_EQ(got.Fragment, want.Fragment);
  EXPECT_EQ(got.RawFragment, want.RawFragment);
}

URL MustParse(std::string_view raw) {
  auto u = ParseURL(raw);
  EXPECT_TRUE(u.has_value()) << raw << ": " << u.error().message;
  return u.value_or(URL{});
}

struct ParseCase {
  const char* name;
  std::string raw;
  URL want;
  std::string string;  // what String() gives back; the input when empty
};

URL Fields(std::string scheme, std::string host, std::string path) {
  URL u;
  u.Scheme = std::move(scheme);
  u.Host = std::move(host);
  u.Path = std::move(path);
  return u;
}

template <typename F>
URL With(URL u, F f) {
  f(u);
  return u;
}

TEST(ParseURLTest, FieldsAndStringRoundTrip) {
  const std::vector<ParseCase> cases = {
      {"absolute with userinfo, port, query and fragment",
       "https://user:p%40ss@Example.com:8443/a/b?x=1&y=2#frag",
       With(Fields("https", "Example.com:8443", "/a/b"),
            [](URL& u) {
              u.User = "user:p%40ss";
              u.HasUser = true;
              u.RawQuery = "x=1&y=2";
              u.Fragment = "frag";
            }),
       ""},
      {"scheme lower-cased", "HTTP://h/p", Fields("http", "h", "/p"), "http://h/p"},
      {"IPv6 literal with zone and port", "http://[fe80::1%25en0]:8080/",
       Fields("http", "[fe80::1%25en0]:8080", "/"), ""},
      {"IPv6 literal without port", "http://[::1]/x", Fields("http", "[::1]", "/x"), ""},
      {"empty port after colon", "http://h:/", Fields("http", "h:", "/"), ""},
      {"empty user", "http://@h/", With(Fields("http", "h", "/"), [](URL& u) { u.HasUser = true; }),
       ""},
      {"host without path", "http://h", Fields("http", "h", ""), ""},
      {"file with empty host", "file:///etc/hosts", Fields("file", "", "/etc/hosts"), ""},
      {"relative path with dots and query", "a/b/../c?q",
       With(Fields("", "", "a/b/../c"), [](URL& u) { u.RawQuery = "q"; }), ""},
      {"colon after the first segment", "./a:b", Fields("", "", "./a:b"), ""},
      {"query only", "?a=b", With(URL{}, [](URL& u) { u.RawQuery = "a=b"; }), ""},
      {"fragment only", "#top", With(URL{}, [](URL& u) { u.Fragment = "top"; }), ""},
      {"network-path reference", "//host/path", Fields("", "host", "/path"), ""},
      {"three slashes stay a path", "///x", Fields("", "", "///x"), "/.///x"},
      {"opaque", "mailto:x@y",
       With(URL{},
            [](URL& u) {
              u.Scheme = "mailto";
              u.Opaque = "x@y";
            }),
       ""},
      {"force query", "http://h/p?",
       With(Fields("http", "h", "/p"), [](URL& u) { u.ForceQuery = true; }), ""},
      {"second question mark belongs to the query", "/p?a?b",
       With(Fields("", "", "/p"), [](URL& u) { u.RawQuery = "a?b"; }), ""},
      {"query kept undecoded", "/p?a=%41+b&c",
       With(Fields("", "", "/p"), [](URL& u) { u.RawQuery = "a=%41+b&c"; }), ""},
      {"escapes decoded in path", "/a%20b/%C3%A4", Fields("", "", "/a b/\xC3\xA4"), ""},
      {"escaped slash keeps the raw path", "/a%2Fb/c",
       With(Fields("", "", "/a/b/c"), [](URL& u) { u.RawPath = "/a%2Fb/c"; }), ""},
      {"lower-case hex kept as written", "/a%2fb",
       With(Fields("", "", "/a/b"), [](URL& u) { u.RawPath = "/a%2fb"; }), ""},
      {"needlessly escaped letter kept as written", "/%41",
       With(Fields("", "", "/A"), [](URL& u) { u.RawPath = "/%41"; }), ""},
      {"fragment decoded", "/p#a%20b",
       With(Fields("", "", "/p"), [](URL& u) { u.Fragment = "a b"; }), ""},
      {"fragment with '?' and '/' needs no raw form", "/p#x/y?z",
       With(Fields("", "", "/p"), [](URL& u) { u.Fragment = "x/y?z"; }), ""},
      {"fragment with escaped hash keeps raw form", "/p#a%23b%2Fc",
       With(Fields("", "", "/p"),
            [](URL& u) {
              u.Fragment = "a#b/c";
              u.RawFragment = "a%23b%2Fc";
            }),
       ""},
      {"empty", "", URL{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    ExpectSameFields(*u, c.want);
    EXPECT_EQ(u->String(), c.string.empty() ? c.raw : c.string);
  }
}

TEST(ParseURLTest, RejectsMalformedInput) {
  const struct {
    const char* name;
    std::string raw;
    const char* message;
  } cases[] = {
      {"lone percent in path", "/a%", "invalid URL escape \"%\""},
      {"one hex digit in path", "/a%4", "invalid URL escape \"%4\""},
      {"non-hex escape in path", "/%zz/b", "invalid URL escape \"%zz\""},
      {"half-valid escape in path", "/%4g", "invalid URL escape \"%4g\""},
      {"bad escape in fragment", "/p#x%zz", "invalid URL escape \"%zz\""},
      {"truncated escape in fragment", "/p#%", "invalid URL escape \"%\""},
      {"bad escape in host", "http://ex%zzample.com/", "invalid URL escape \"%zz\""},
      {"bad escape in userinfo", "http://u%4@h/", "invalid URL escape \"%4\""},
      {"bad escape in opaque", "mailto:a%zz", "invalid URL escape \"%zz\""},
      {"NUL", std::string("/a\0b", 4), "invalid control character in URL"},
      {"newline in path", "http://h/a\nb", "invalid control character in URL"},
      {"carriage return in query", "/p?a=\r", "invalid control character in URL"},
      {"tab in fragment", "/p#\t", "invalid control character in URL"},
      {"DEL", "/a\x7f", "invalid control character in URL"},
      {"control character in host", "http://h\x01/", "invalid control character in URL"},
      {"missing scheme", ":foo", "missing protocol scheme"},
      {"colon in first segment", "1a:b/c", "first path segment in URL cannot contain colon"},
      {"colon in first segment after a space", "a b:c",
       "first path segment in URL cannot contain colon"},
      {"letters in port", "http://h:8x/", "invalid port \":8x\""},
      {"two ports", "http://h:1:2/", "invalid character \":\" in host name"},
      {"space in host", "http://a b/", "invalid character \" \" in host name"},
      {"angle bracket in host", "http://a<b/", "invalid character \"<\" in host name"},
      {"backslash in host", "http://a\\b/", "invalid character \"\\\\\" in host name"},
      {"unclosed IPv6 literal", "http://[::1/", "missing ']' in host"},
      {"non-hex IPv6 literal", "http://[::g]/", "invalid IPv6 address"},
      {"IPv6 literal without colon", "http://[1.2.3.4]/", "invalid IPv6 address"},
      {"text after IPv6 literal", "http://[::1]x/", "invalid character after IPv6 address"},
      {"raw percent as zone", "http://[fe80::1%en0]/", "invalid IPv6 zone"},
      {"bracket in userinfo", "http://a[b@h/", "invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.raw);
    ASSERT_FALSE(u.has_value()) << u->String();
    EXPECT_THAT(u.error().message, HasSubstr(c.message));
    EXPECT_THAT(u.error().message, HasSubstr("parse \""));
    EXPECT_EQ(u.error().message.find_first_of(std::string("\0\n\r\t\x7f", 5)), std::string::npos)
        << "error messages stay printable";
  }
}

TEST(ParseURLTest, AcceptsWhatBrowsersSendRawAndGivesItBack) {
  for (std::string raw : {"/a|b", "/{x}/[y]", "/`^`", "/\"q\"", "/<a>", "/caf\xC3\xA9",
                          "/a|b?q=<x>|\xC3\xA9^", "/p#a|b", "/%2F|x"}) {
    SCOPED_TRACE(raw);
    URL u = MustParse(raw);
    EXPECT_EQ(u.String(), raw);
    size_t end = raw.find_first_of("?#");
    EXPECT_EQ(u.EscapedPath(), raw.substr(0, end));
  }
  URL u = MustParse("/a|b#x^y");
  EXPECT_EQ(u.Path, "/a|b");
  EXPECT_EQ(u.RawPath, "/a|b");
  EXPECT_EQ(u.Fragment, "x^y");
  EXPECT_EQ(u.EscapedFragment(), "x^y");
}

TEST(ParseURLTest, SpaceIsAcceptedButNeverWrittenRaw) {
  URL u = MustParse("/a b?x y#f g");
  EXPECT_EQ(u.Path, "/a b");
  EXPECT_EQ(u.RawPath, "");
  EXPECT_EQ(u.Fragment, "f g");
  EXPECT_EQ(u.String(), "/a%20b?x%20y#f%20g");
  EXPECT_EQ(u.RequestURI(), "/a%20b?x%20y");

  // The written escapes survive the repair of the bytes around them.
  URL mixed = MustParse("/a%2Fb c");
  EXPECT_EQ(mixed.Path, "/a/b c");
  EXPECT_EQ(mixed.EscapedPath(), "/a%2Fb%20c");
}

TEST(EscapedPathTest, RawPathOnlyUsedWhileItStillMatchesPath) {
  URL u = MustParse("/a%2Fb");
  EXPECT_EQ(u.RawPath, "/a%2Fb");
  EXPECT_EQ(u.EscapedPath(), "/a%2Fb");

  u.Path = "/c/d";  // edited after parsing: the old raw form no longer applies
  EXPECT_EQ(u.EscapedPath(), "/c/d");

  URL handSet;
  handSet.Path = "/a b";
  handSet.RawPath = "/a b";  // not a valid escaped form
  EXPECT_EQ(handSet.EscapedPath(), "/a%20b");
  handSet.RawPath = "/a%2";
  EXPECT_EQ(handSet.EscapedPath(), "/a%20b");
  handSet.RawPath = "/a%20b%";  // decodes to more than Path
  EXPECT_EQ(handSet.EscapedPath(), "/a%20b");
}

TEST(EscapedPathTest, EveryByteSurvivesStringAndParse) {
  for (int b = 0; b < 256; ++b) {
    URL u;
    u.Scheme = "http";
    u.Host = "h";
    u.Path = std::string("/x") + static_cast<char>(b) + "y";
    u.Fragment = std::string("f") + static_cast<char>(b);
    SCOPED_TRACE(b);
    URL back = MustParse(u.String());
    EXPECT_EQ(back.Host, "h");
    EXPECT_EQ(back.Path, u.Path);
    EXPECT_EQ(back.RawQuery, "");
    EXPECT_EQ(back.Fragment, u.Fragment);
  }
}

TEST(StringTest, NeverChangesWhatTheURLMeans) {
  URL protocolRelative;
  protocolRelative.Path = "//evil.example/x";
  EXPECT_EQ(protocolRelative.String(), "/.//evil.example/x");
  EXPECT_EQ(MustParse(protocolRelative.String()).Host, "");

  URL colonFirst;
  colonFirst.Path = "a:b/c";
  EXPECT_EQ(colonFirst.String(), "./a:b/c");
  EXPECT_EQ(MustParse(colonFirst.String()).Scheme, "");

  URL rootless = Fields("", "h", "p");
  EXPECT_EQ(rootless.String(), "//h/p");

  URL user = Fields("http", "good.example", "/");
  user.User = "a@evil.example";
  user.HasUser = true;
  EXPECT_EQ(user.String(), "http://a%40evil.example@good.example/");

  URL query = Fields("", "", "/p");
  query.RawQuery = "a=1#b c";
  EXPECT_EQ(query.String(), "/p?a=1%23b%20c");

  URL opaque;
  opaque.Scheme = "x";
  opaque.Opaque = "a?b#c";
  EXPECT_EQ(opaque.String(), "x:a%3Fb%23c");
}

TEST(ParseRequestURITest, AcceptsServerTargets) {
  const struct {
    const char* name;
    const char* raw;
    URL want;
  } cases[] = {
      {"asterisk", "*", Fields("", "", "*")},
      {"absolute path with query", "/p/q?a=1",
       With(Fields("", "", "/p/q"), [](URL& u) { u.RawQuery = "a=1"; })},
      {"absolute URL", "http://h:80/p", Fields("http", "h:80", "/p")},
      {"double slash is a path", "//x/y", Fields("", "", "//x/y")},
      {"hash is part of the path", "/a#b", Fields("", "", "/a#b")},
      {"hash is part of the query", "/p?a#b",
       With(Fields("", "", "/p"), [](URL& u) { u.RawQuery = "a#b"; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseRequestURI(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    ExpectSameFields(*u, c.want);
  }
}

TEST(ParseRequestURITest, RejectsWhatNoClientSends) {
  const struct {
    const char* name;
    const char* raw;
    const char* message;
  } cases[] = {
      {"empty", "", "empty URL"},
      {"relative path", "foo/bar", "invalid URI for request"},
      {"query only", "?a", "invalid URI for request"},
      {"space", "/a b", "invalid space"},
      {"control character", "/a\x01", "invalid control character"},
      {"bad escape", "/a%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseRequestURI(c.raw);
    ASSERT_FALSE(u.has_value());
    EXPECT_THAT(u.error().message, HasSubstr(c.message));
  }
}

TEST(RequestURITest, PathAndQueryAsARequestLineCarriesThem) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"http://h", "/"},      {"http://h/p?q=1#frag", "/p?q=1"},
      {"http://h/p?", "/p?"}, {"/a%2Fb?x", "/a%2Fb?x"},
      {"/a|b", "/a|b"},       {"/a b", "/a%20b"},
      {"mailto:x@y", "x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(MustParse(c.raw).RequestURI(), c.want);
  }
  // A "#" taken as an ordinary character must not be forwarded as a fragment start.
  EXPECT_EQ(ParseRequestURI("/a#b?c#d")->RequestURI(), "/a%23b?c%23d");
  EXPECT_EQ(ParseRequestURI("*")->RequestURI(), "*");
  EXPECT_EQ(ParseRequestURI("//x/y")->RequestURI(), "//x/y");
}

TEST(URLTest, HostnameAndPort) {
  const struct {
    const char* host;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"h", "h", ""},       {"h:80", "h", "80"},
      {"h:", "h", ""},      {"[::1]:443", "::1", "443"},
      {"[::1]", "::1", ""}, {"[fe80::1%25en0]:1", "fe80::1%25en0", "1"},
      {"::1", "::1", ""},  // unbracketed IPv6 set by hand: no port to strip
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    URL u;
    u.Host = c.host;
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
  }
}

// RFC 3986 section 5.4: every normal and abnormal example against its base.
TEST(ResolveReferenceTest, ReferenceResolutionExamples) {
  const URL base = MustParse("http://a/b/c/d;p?q");
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      // normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // the strict reading
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(base.ResolveReference(MustParse(c.ref)).String(), c.want);
  }
}

TEST(ResolveReferenceTest, EscapedSlashIsNotASegmentBoundary) {
  const URL base = MustParse("http://a/b/c");
  URL got = base.ResolveReference(MustParse("x%2Fy/../z"));
  EXPECT_EQ(got.String(), "http://a/b/z");

  got = base.ResolveReference(MustParse("d%2Fe"));
  EXPECT_EQ(got.Path, "/b/d/e");
  EXPECT_EQ(got.RawPath, "/b/d%2Fe");
  EXPECT_EQ(got.String(), "http://a/b/d%2Fe");
}

TEST(ResolveReferenceTest, BaseWithoutPathAndAbsoluteReferences) {
  EXPECT_EQ(MustParse("http://a").ResolveReference(MustParse("g")).String(), "http://a/g");
  EXPECT_EQ(MustParse("http://a/b").ResolveReference(MustParse("https://c/./d/../e")).String(),
            "https://c/e");
  EXPECT_EQ(MustParse("https://a/b").ResolveReference(MustParse("//c/d")).String(), "https://c/d");
}

TEST(ParseQueryTest, DecodesPairsInOrder) {
  ParsedQuery q = ParseQuery("a=1&b=x+y&c=%41%2B%26&k=1&novalue&=v&k=2");
  EXPECT_EQ(q.error, "");
  EXPECT_THAT(q.values.pairs,
              ElementsAre(Pair("a", "1"), Pair("b", "x y"), Pair("c", "A+&"), Pair("k", "1"),
                          Pair("novalue", ""), Pair("", "v"), Pair("k", "2")));
  EXPECT_EQ(q.values.Get("k"), "1");
  EXPECT_TRUE(q.values.Has("novalue"));
  EXPECT_EQ(q.values.Get("missing"), "");
  EXPECT_FALSE(q.values.Has("missing"));
}

TEST(ParseQueryTest, SkipsBadPairsAndKeepsTheFirstError) {
  const struct {
    const char* name;
    const char* raw;
    std::vector<std::pair<std::string, std::string>> want;
    const char* error;
  } cases[] = {
      {"bad escape in value",
       "a=1&b=%zz&c=3",
       {{"a", "1"}, {"c", "3"}},
       "invalid URL escape \"%zz\""},
      {"bad escape in key", "%4=1&c=3", {{"c", "3"}}, "invalid URL escape \"%4\""},
      {"first error kept", "x=%zz&y=%g1&z=1", {{"z", "1"}}, "invalid URL escape \"%zz\""},
      {"semicolon is no separator", "a=1;b=2&c=3", {{"c", "3"}}, "semicolon"},
      {"empty pairs skipped silently", "&&a=1&", {{"a", "1"}}, ""},
      {"empty query", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedQuery q = ParseQuery(c.raw);
    EXPECT_EQ(q.values.pairs, c.want);
    if (*c.error == '\0') {
      EXPECT_EQ(q.error, "");
    } else {
      EXPECT_THAT(q.error, HasSubstr(c.error));
    }
  }
}

TEST(EscapeTest, EscapeFunctions) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xC3\xA9~-._+"), "a+b%26c%3Dd%2F%C3%A9~-._%2B");
  EXPECT_EQ(PathEscape("a b/c?d#e;f:g%h+i"), "a%20b%2Fc%3Fd%23e%3Bf%3Ag%25h+i");
  EXPECT_EQ(*PathUnescape("a+b%2F%c3%a9"), "a+b/\xC3\xA9");
  EXPECT_EQ(*QueryUnescape("a+b%2F%2B"), "a b/+");
}

TEST(EscapeTest, UnescapeNamesTheBadEscape) {
  for (const char* bad : {"%", "a%4", "%zz", "a%g0b"}) {
    SCOPED_TRACE(bad);
    std::string text(bad);
    std::string escape = text.substr(text.find('%'), 3);
    std::string want = "invalid URL escape \"" + escape + "\"";
    auto p = PathUnescape(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, want);
    auto q = QueryUnescape(text);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message, want);
  }
}

TEST(EscapeTest, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(PathEscape(all).find('/'), std::string::npos);
  EXPECT_EQ(QueryEscape(all).find_first_of("&=#;"), std::string::npos);
}

}  // namespace
}  // namespace vestrel::http
