/*
 * Checks reading, writing and clamping of HTTP dates. Two parsers are held apart: ParseHTTPDate
 * takes the RFC 1123 form and its variant with dashes and a four-digit year, while
 * ParseHTTPDateField takes RFC 1123, RFC 850 and asctime and is given the current time to place
 * two-digit years. Formatting is checked by exact text and by parsing the result back. Times
 * beyond what the clock can hold are expected to stop at EarliestTime or LatestTime instead of
 * wrapping around.
 */
#include "platform/http/http_date.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestrel::http {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds the expected times from calendar fields, independently of the parsers under test. Nothing
// is validated: a day past the end of its month rolls over, so utc(2008, 4, 31) would silently
// mean 1 May. The year must also fit SysTime, because the conversion from days does not saturate.
SysTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  return SysTime(day) + std::chrono::hours(hh) + std::chrono::minutes(mm) + seconds(ss);
}

TEST(ParseHTTPDateTest, AcceptsBothForms) {
  struct Case {
    const char* name;
    const char* in;
    SysTime want;
  };
  const std::vector<Case> cases = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"dashes", "Sun, 06-Nov-1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"the epoch", "Thu, 01 Jan 1970 00:00:00 GMT", utc(1970, 1, 1)},
      {"before the epoch", "Mon, 18-Apr-1960 22:50:13 GMT", utc(1960, 4, 18, 22, 50, 13)},
      {"leap day", "Thu, 29 Feb 2024 23:59:59 GMT", utc(2024, 2, 29, 23, 59, 59)},
      // Servers send weekdays that do not fit the date; the date decides.
      {"wrong weekday", "Fri, 07 Aug 2019 08:04:19 GMT", utc(2019, 8, 7, 8, 4, 19)},
      // From the IETF http-state test suite (dates-examples.json, dates-bsd-examples.json):
      // the examples already in one of the two strict forms.
      {"http-state: dashes", "Mon, 10-Dec-2007 17:02:24 GMT", utc(2007, 12, 10, 17, 2, 24)},
      {"http-state: RFC 1123", "Wed, 09 Dec 2009 16:27:23 GMT", utc(2009, 12, 9, 16, 27, 23)},
      {"http-state bsd: dashes", "Thu, 19-Apr-2007 16:00:00 GMT", utc(2007, 4, 19, 16)},
      {"http-state bsd: RFC 1123", "Wed, 25 Apr 2007 21:02:13 GMT", utc(2007, 4, 25, 21, 2, 13)},
      {"http-state bsd: before 1970", "Mon, 18-Apr-1977 22:50:13 GMT",
       utc(1977, 4, 18, 22, 50, 13)},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDate(c.in);
    // Stops here on failure, since the next line dereferences the result. The message, with its
    // call to error(), is evaluated only when the assertion fails.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Many rows differ from the accepted "Sun, 06 Nov 1994 08:49:37 GMT" in a single place, so a row
// that starts to parse points at the check that was loosened.
TEST(ParseHTTPDateTest, RejectsEverythingElse) {
  struct Case {
    const char* name;
    const char* in;
  };
  // Fields out of range are refused, not carried over: 31 April does not become 1 May, nor hour 24
  // the next midnight. A weekday may be wrong for its date, as the accepted cases show, but it
  // must still be a real name, so "Xyz" fails.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"lower-case month", "Sun, 06 nov 1994 08:49:37 GMT"},
      {"lower-case weekday", "sun, 06 Nov 1994 08:49:37 GMT"},
      {"not a weekday", "Xyz, 06 Nov 1994 08:49:37 GMT"},
      {"not a month", "Sun, 06 Nox 1994 08:49:37 GMT"},
      {"zone UTC", "Sun, 06 Nov 1994 08:49:37 UTC"},
      {"numeric zone", "Sun, 06 Nov 1994 08:49:37 +0000"},
      {"lower-case zone", "Sun, 06 Nov 1994 08:49:37 gmt"},
      {"separators mixed", "Sun, 06-Nov 1994 08:49:37 GMT"},
      {"leading space", " Sun, 06 Nov 1994 08:49:37 GMT"},
      {"trailing space", "Sun, 06 Nov 1994 08:49:37 GMT "},
      {"no comma", "Sun 06 Nov 1994 08:49:37 GMT"},
      {"RFC 850 form", "Sunday, 06-Nov-94 08:49:37 GMT"},
      {"asctime form", "Sun Nov  6 08:49:37 1994"},
      {"31 April", "Thu, 31 Apr 2008 00:00:00 GMT"},
      {"29 February of a common year", "Tue, 29 Feb 2022 00:00:00 GMT"},
      {"day 00", "Tue, 00 Feb 2022 00:00:00 GMT"},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT"},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT"},
      {"leap second", "Sat, 31 Dec 2016 23:59:60 GMT"},
      {"sign in a number", "Sun, +6 Nov 1994 08:49:37 GMT"},
      // From the IETF http-state test suite (dates-examples.json, dates-bsd-examples.json).
      // Expected to fail there too:
      {"http-state: space inside the time", "Mon, 01-Jan-2011 00: 00:00 GMT"},
      {"http-state bsd: three-digit day", "Thu, 012-Aug-2008 20:49:07 GMT"},
      {"http-state bsd: five-digit year", "Thu, 12-Aug-31841 20:49:07 GMT"},
      {"http-state bsd: no date at all", "IAintNoDateFool"},
      // Read by the lenient cookie-date algorithm of RFC 6265 section 5.1.1, which this
      // parser is not: each breaks one rule of the strict forms.
      {"http-state: two-digit year", "Mon, 10-Dec-07 20:35:03 GMT"},
      {"http-state: one-digit day", "Wed, 1 Jan 2020 00:00:00 GMT"},
      {"http-state: full weekday", "Thursday, 01-Jan-1970 00:00:00 GMT"},
      {"http-state: asctime with zone", "Mon Dec 10 16:32:30 2007 GMT"},
      {"http-state: one-digit second", "Thu, 10 Dec 2009 13:57:2 GMT"},
      {"http-state bsd: no zone", "Sat, 15-Apr-17 21:01:22"},
      {"http-state bsd: offset after GMT", "Sat, 15-Apr-17 21:01:22 GMT-0400"},
      {"http-state bsd: slash and backslash", "Thu, 19/Apr\\2007 16:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseHTTPDate(c.in).has_value()) << c.name;
}

// The three forms a header field other than a cookie may carry, and nothing else.
TEST(ParseHTTPDateFieldTest, TheThreeFormsOfHTTPOnly) {
  // A fixed present keeps the two-digit years below from changing meaning with the day the test
  // runs.
  const SysTime now = utc(2026, 12, 18);
  struct Case {
    const char* in;
    std::optional<SysTime> want;
  };
  // A two-digit year is first taken in the century of now and moved back a hundred years if that
  // lies more than fifty years ahead. From 2026, 76 stays 2076, while 77 would be 2077 and becomes
  // 1977. In the asctime form a one-digit day is padded with a space, so "Nov  6" is read and "Nov
  // 6" is not.
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", utc(1994, 11, 6, 8, 49, 37)},
      {"Thursday, 18-Aug-50 02:01:18 GMT", utc(2050, 8, 18, 2, 1, 18)},
      {"Tuesday, 18-Aug-76 02:01:18 GMT", utc(2076, 8, 18, 2, 1, 18)},  // not more than 50 ahead
      {"Thursday, 18-Aug-77 02:01:18 GMT", utc(1977, 8, 18, 2, 1, 18)},
      {"Saturday, 18-Aug-80 02:01:18 GMT", utc(1980, 8, 18, 2, 1, 18)},
      {"Sun Nov  6 08:49:37 1994", utc(1994, 11, 6, 8, 49, 37)},
      {"Wed Nov 16 08:49:37 1994", utc(1994, 11, 16, 8, 49, 37)},
      {"Thu, 18-Aug-2050 02:01:18 GMT", std::nullopt},  // the cookies' form
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},    // RFC 850 needs the full weekday
      {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov 31 08:49:37 1994", std::nullopt},
      {"Sunday, 31-Apr-94 08:49:37 GMT", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseHTTPDateField(c.in, now);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.in;
    // A mismatch in presence is already reported above; comparing values only when both exist
    // avoids dereferencing an empty one.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
}

// A well-formed date outside the clock's range counts as a success with the nearest time the clock
// can hold, not as a parse error.
TEST(ParseHTTPDateTest, YearsOutsideTheClockAreClamped) {
  // "Never expires" is commonly written as the last second of 9999.
  EXPECT_EQ(ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT").value(), LatestTime());
  EXPECT_EQ(ParseHTTPDate("Mon, 01 Jan 0001 00:00:00 GMT").value(), EarliestTime());
}

TEST(FormatHTTPDateTest, WholeSecondsInGMT) {
  // The fraction is dropped, not rounded: 37.999999999 seconds still prints as 37.
  EXPECT_EQ(FormatHTTPDate(utc(1994, 11, 6, 8, 49, 37) + nanoseconds(999'999'999)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  // Before the epoch, dropping the fraction must round down. This time is a little under one
  // second before 1970, and cutting toward zero would print 00:00:00 on 1 January 1970.
  EXPECT_EQ(FormatHTTPDate(utc(1969, 12, 31, 23, 59, 59) + nanoseconds(500)),
            "Wed, 31 Dec 1969 23:59:59 GMT");
  // Both ends of the range must survive the round trip, as must a date well before 1970.
  for (SysTime t : {utc(2026, 3, 1, 10), utc(1700, 1, 1), LatestTime(), EarliestTime()})
    EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(t)).value(), t) << FormatHTTPDate(t);
}

TEST(ClockRangeTest, SaturatesInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The quarter second shows whether adding whole seconds preserves the fraction.
  const SysTime t = utc(2026, 3, 1, 10) + nanoseconds(250'000'000);

  EXPECT_EQ(AddSeconds(t, 3600), t + std::chrono::hours(1)) << "keeps the fraction";
  EXPECT_EQ(AddSeconds(t, -3600), t - std::chrono::hours(1));
  // Such a count overflows as soon as it is turned into nanoseconds, so the limit has to be
  // checked before the arithmetic. The negative extreme on the next line has no positive
  // counterpart in int64_t, so it cannot be handled by negating it.
  EXPECT_EQ(AddSeconds(t, kMax), LatestTime());
  EXPECT_EQ(AddSeconds(t, kMin), EarliestTime());
  // The last whole second plus a fraction that no longer fits.
  EXPECT_EQ(AddSeconds(LatestTime() - seconds(1) + nanoseconds(999'999'999), 1), LatestTime());

  // The last second the clock reaches, as a Unix count, so that latest + 1 is the first one out of
  // range.
  const int64_t latest = std::chrono::floor<seconds>(LatestTime().time_since_epoch()).count();
  EXPECT_EQ(TimeFromUnix(latest + 1), LatestTime());
  // The seconds alone still fit here; it is the added nanoseconds that reach the limit.
  EXPECT_EQ(TimeFromUnix(latest, 999'999'999), LatestTime());
  EXPECT_EQ(TimeFromUnix(kMin), EarliestTime());
  // Nanoseconds count forward from the second even when it is negative: -1 s plus 0.5 s is half a
  // second before the epoch, not one and a half.
  EXPECT_EQ(TimeFromUnix(-1, 500'000'000), SysTime() - nanoseconds(500'000'000));
}

}  // namespace
}  // namespace vestrel::http
