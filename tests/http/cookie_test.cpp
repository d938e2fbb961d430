/*
 * Checks cookie reading and writing against tables of inputs and expected results. A Set-Cookie
 * line goes through ParseSetCookie into an optional Cookie, while a list of lines or a HeaderMap
 * goes through ParseSetCookies into a vector. ForEachCookiePair walks a Cookie field and reports
 * its pieces through a callback, and WriteCookieHeader turns cookies back into one field. The last
 * test joins reading to writing. Expected cookies come from pair, changed by with where attributes
 * matter. The tests share no state and can run in any order.
 */
#include "platform/http/cookie.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestrel::http {
namespace {

// Adds the time of day to midnight UTC of the given date, so no time zone enters into it. The date
// is not checked: day 31 of a 30-day month would silently become the first of the next.
SysTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  return SysTime(day) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
         std::chrono::seconds(ss);
}

// Leaves all fields but name and value at their defaults. A case that expects a bare pair
// therefore also demands that an ignored or unusable attribute left no trace.
Cookie pair(std::string name, std::string value) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

// Takes the cookie by value, so f changes a copy and the result can stand directly inside a table
// entry. f must accept a Cookie&; with a by-value parameter its changes would be lost.
template <typename F>
Cookie with(Cookie c, F f) {
  f(c);
  return c;
}

// Covers one line at a time: where the value begins and ends, which lines give no cookie, and
// which of several attributes counts. The cut at ';' comes before quotes are looked at, so a="x;y"
// yields the value "x with its opening quote still there. Zero and negative Max-Age values all
// come out as -1, whether written 0, 00, -0 or -5.
TEST(ParseSetCookieTest, NameValueAndAttributes) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Cookie> want;
  };
  const SysTime nov1994 = utc(1994, 11, 6, 8, 49, 37);
  // A Max-Age too large for 64 bits must end up here rather than wrap round to a negative number,
  // which would expire the cookie.
  const int64_t kForever = std::numeric_limits<int64_t>::max();
  // The inner lambda captures s by value because it runs after maxAge has returned, when the
  // parameter is gone.
  auto maxAge = [](int64_t s) { return [s](Cookie& c) { c.MaxAge = s; }; };
  // Only the pointer is captured, so p has to outlive the call; the string literals passed below
  // do.
  auto path = [](const char* p) { return [p](Cookie& c) { c.Path = p; }; };
  const std::vector<Case> cases = {
      {"plain", "a=1", pair("a", "1")},
      {"spaces around name and value", " \ta = 1 \t", pair("a", "1")},
      {"value keeps inner spaces and commas", "a=x y, z", pair("a", "x y, z")},
      {"value holds '='", "a===b", pair("a", "==b")},
      {"empty value is kept for the jar to judge", "a=", pair("a", "")},
      {"non-ASCII kept", "a=\xD0\xBF\xD1\x80", pair("a", "\xD0\xBF\xD1\x80")},
      {"quotes removed", "a=\"x y\"", pair("a", "x y")},
      {"empty quotes", "a=\"\"", pair("a", "")},
      {"one quote alone stays", "a=\"", pair("a", "\"")},
      {"unbalanced quote stays", "a=\"x", pair("a", "\"x")},
      {"quote inside stays", "a=x\"y", pair("a", "x\"y")},
      {"quoted value cut at ';'", "a=\"x;y\"", pair("a", "\"x")},

      {"no '='", "a", std::nullopt},
      {"'=' only in an attribute", "a; b=c", std::nullopt},
      {"empty name", "=1", std::nullopt},
      {"blank name", " \t=1", std::nullopt},
      {"empty line", "", std::nullopt},
      {"control in value", "a=x\x01y", std::nullopt},
      {"tab inside value", "a=x\ty", std::nullopt},
      {"tab inside name", "a\tb=1", std::nullopt},
      {"control in an attribute", "a=1; Path=/\x7f", std::nullopt},

      {"attribute names in any case",
       "a=1; pAtH=/p; mAX-aGe=5; EXPIRES=Sun, 06 Nov 1994 08:49:37 GMT",
       with(pair("a", "1"),
            [&](Cookie& c) {
              c.Path = "/p";
              c.MaxAge = 5;
              c.Expires = nov1994;
            })},
      {"spaces around attributes", "a=1 ;  Path  =  /p  ;", with(pair("a", "1"), path("/p"))},
      {"Domain, Secure, HttpOnly, SameSite and unknown ones ignored",
       "a=1; Domain=example.org; Secure; HttpOnly; SameSite=Lax; Priority=High; x", pair("a", "1")},

      {"Max-Age positive", "a=1; Max-Age=3600", with(pair("a", "1"), maxAge(3600))},
      {"Max-Age 0 means expire now", "a=1; Max-Age=0", with(pair("a", "1"), maxAge(-1))},
      {"Max-Age 00 is still zero", "a=1; Max-Age=00", with(pair("a", "1"), maxAge(-1))},
      {"Max-Age negative", "a=1; Max-Age=-5", with(pair("a", "1"), maxAge(-1))},
      {"Max-Age minus zero", "a=1; Max-Age=-0", with(pair("a", "1"), maxAge(-1))},
      {"Max-Age with a leading zero is unusable", "a=1; Max-Age=0300", pair("a", "1")},
      {"Max-Age with a plus sign is unusable", "a=1; Max-Age=+5", pair("a", "1")},
      {"Max-Age with a fraction is unusable", "a=1; Max-Age=2.5", pair("a", "1")},
      {"Max-Age empty is unusable", "a=1; Max-Age=", pair("a", "1")},
      {"Max-Age minus alone is unusable", "a=1; Max-Age=-", pair("a", "1")},
      {"Max-Age beyond 64 bits saturates", "a=1; Max-Age=99999999999999999999",
       with(pair("a", "1"), maxAge(kForever))},
      {"Max-Age at the 64-bit limit", "a=1; Max-Age=9223372036854775807",
       with(pair("a", "1"), maxAge(kForever))},
      {"a later usable Max-Age wins", "a=1; Max-Age=5; Max-Age=0",
       with(pair("a", "1"), maxAge(-1))},
      {"an unusable later Max-Age leaves the earlier one", "a=1; Max-Age=5; Max-Age=x",
       with(pair("a", "1"), maxAge(5))},

      {"Expires with dashes", "a=1; Expires=Sun, 06-Nov-1994 08:49:37 GMT",
       with(pair("a", "1"), [&](Cookie& c) { c.Expires = nov1994; })},
      {"Expires garbage is none", "a=1; Expires=tomorrow", pair("a", "1")},
      {"Expires in a lenient form is none", "a=1; Expires=Sun, 6 Nov 1994 08:49:37 GMT",
       pair("a", "1")},
      {"a garbage Expires leaves the earlier one",
       "a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Expires=soon",
       with(pair("a", "1"), [&](Cookie& c) { c.Expires = nov1994; })},
      {"Max-Age and Expires both kept", "a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Max-Age=60",
       with(pair("a", "1"),
            [&](Cookie& c) {
              // The parser stores both limits side by side, even though Max-Age comes second in
              // the line; it does not let one erase the other.
              c.Expires = nov1994;
              c.MaxAge = 60;
            })},

      {"Path relative kept as written", "a=1; Path=api", with(pair("a", "1"), path("api"))},
      {"the last Path wins", "a=1; Path=/x; Path=/y", with(pair("a", "1"), path("/y"))},
      {"an empty last Path wins too", "a=1; Path=/x; Path=", pair("a", "1")},
      {"Path without '='", "a=1; Path", pair("a", "1")},
  };
  for (const auto& c : cases) {
    auto got = ParseSetCookie(c.line);
    // Stops the test on a mismatch, because the comparisons below dereference both optionals and
    // one of them would be empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Name, c.want->Name) << c.name;
    EXPECT_EQ(got->Value, c.want->Value) << c.name;
    EXPECT_EQ(got->Path, c.want->Path) << c.name;
    EXPECT_EQ(got->MaxAge, c.want->MaxAge) << c.name;
    EXPECT_EQ(got->Expires, c.want->Expires) << c.name;
  }
}

// Two cookies named b both survive, in the order they came: the parser does not merge by name. A
// bad line costs only itself, unless the list is over the cap.
TEST(ParseSetCookiesTest, KeepsOrderSkipsBadLinesAndCapsTheCount) {
  auto got = ParseSetCookies(std::vector<std::string>{"b=2", "junk", "a=1", "=x", "b=3"});
  // Has to be an ASSERT, since the indexing below would run past the end of a shorter result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], pair("b", "2"));
  EXPECT_EQ(got[1], pair("a", "1"));
  EXPECT_EQ(got[2], pair("b", "3"));

  std::vector<std::string> many(kMaxSetCookieLines, "a=1");
  EXPECT_EQ(ParseSetCookies(many).size(), kMaxSetCookieLines);
  many.push_back("junk");  // counted even though it gives no cookie
  // One line over the cap discards the whole list, the good cookies included, instead of cutting
  // it down to the first kMaxSetCookieLines.
  EXPECT_TRUE(ParseSetCookies(many).empty());
}

// An empty map gives an empty result, not an error. The two spellings of Set-Cookie are read as
// one field, and the unrelated header between them does not disturb the order.
TEST(ParseSetCookiesTest, FromHeaders) {
  HeaderMap h;
  EXPECT_TRUE(ParseSetCookies(h).empty());
  h.Add("set-cookie", "a=1");
  h.Add("Content-Type", "text/html");
  h.Add("Set-Cookie", "b=2; Path=/x");
  auto got = ParseSetCookies(h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "a");
  EXPECT_EQ(got[1].Path, "/x");
}

// The door, the proxy's Cookie filter and its Set-Cookie rewrite all read fields through
// this walk: what one of them sees as a pair, the others must see as the same pair.
TEST(ForEachCookiePairTest, PairsNamesAndValuesWithoutTheWhiteSpace) {
  // White space is trimmed at the ends of the pair, then again around name and value, so "a = 1"
  // keeps its inner spaces as a pair but gives a and 1. The split is at the first '=', which makes
  // v=a=b the name v with the value a=b. An empty piece between two semicolons is reported, yet a
  // final ';' adds none: "a=1;;b=2;" makes three calls, not four.
  struct Case {
    const char* field;
    std::vector<std::string> seen;  // pair|name|value
  } cases[] = {
      {"a=1; b=2", {"a=1|a|1", "b=2|b|2"}},
      {" \ta = 1 \t;b= x y ", {"a = 1|a|1", "b= x y|b|x y"}},
      {"a=1;;b=2;", {"a=1|a|1", "||", "b=2|b|2"}},
      {"flag; v=a=b", {"flag|flag|", "v=a=b|v|a=b"}},
      {"=x", {"=x||x"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    ForEachCookiePair(
        c.field, [&](std::string_view pair, std::string_view name, std::string_view value) {
          // Copies the three views into one string, so nothing in seen depends on the walk's
          // buffers. No input contains '|', which keeps the joined form unambiguous.
          seen.push_back(std::string(pair) + "|" + std::string(name) + "|" + std::string(value));
        });
    EXPECT_EQ(seen, c.seen) << c.field;
  }
}

// Values are cleaned first and quoted afterwards, if a space or comma remains: "x y" in quotes
// loses them, then gains new ones. A value with nothing left is still sent as a=. Names are not
// repaired; a cookie with an unusable name is dropped whole, since a name such as "a\r\nX: y"
// would otherwise start a header line of its own.
TEST(WriteCookieHeaderTest, PairsQuotingAndCleaning) {
  struct Case {
    const char* name;
    std::vector<Cookie> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"one", {pair("a", "1")}, "a=1"},
      {"several in order", {pair("b", "2"), pair("a", "1"), pair("b", "3")}, "b=2; a=1; b=3"},
      {"empty value", {pair("a", "")}, "a="},
      {"space quoted", {pair("a", "x y")}, "a=\"x y\""},
      {"comma quoted", {pair("a", "x,y")}, "a=\"x,y\""},
      {"edge spaces quoted", {pair("a", " x ")}, "a=\" x \""},
      {"quote, semicolon, backslash dropped", {pair("a", "\"x;y\\z\"")}, "a=xyz"},
      {"controls dropped", {pair("a", "x\ty\r\n\x7fz")}, "a=xyz"},
      {"dropped before deciding on quotes", {pair("a", "\"x y\"")}, "a=\"x y\""},
      {"nothing left", {pair("a", ";\"")}, "a="},
      {"'=' and non-ASCII carried", {pair("a", "=\xD0\xBF")}, "a==\xD0\xBF"},
      {"names that cannot be sent are left out",
       {pair("", "1"), pair("a;b", "2"), pair("a=b", "3"), pair(" a", "4"), pair("a\r\nX: y", "5"),
        pair("ok", "6")},
       "ok=6"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteCookieHeader(c.in), c.want) << c.name;
}

// Parsing strips the quotes and writing restores them where the value needs them, so a server gets
// back the text it set.
TEST(WriteCookieHeaderTest, SendsBackWhatWasSet) {
  for (const char* line : {"a=plain", "a=\"x y\"", "a=\"x,y\"", "a=x y", "a=\xD0\xBF"}) {
    auto c = ParseSetCookie(line);
    ASSERT_TRUE(c.has_value()) << line;
    std::string want = line;
    if (want == "a=x y") want = "a=\"x y\"";  // a bare space is quoted on the way back
    // Only name and value are carried over, as attributes have no place in a Cookie field.
    EXPECT_EQ(WriteCookieHeader({pair(c->Name, c->Value)}), want) << line;
  }
}

}  // namespace
}  // namespace vestrel::http
