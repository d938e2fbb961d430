/*
 * Checks the conversion between instants and RFC 3339 text in both directions, and the lookup of
 * the local UTC offset. The formatting and parsing tests walk tables of named cases, and another
 * test chains the two, from text through Zoned back to text. A parsed value counts seconds since
 * the epoch for years 1 to 9999, while Zoned fits it into the narrower range of SysTime by
 * clamping. The offset test changes the process-wide TZ variable through a scoped object, which
 * restores it before the next zone is set.
 */
#include "platform/http/rfc3339.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vestrel::http {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Builds an instant from UTC calendar fields. The date is not validated here, so callers pass real
// dates; fractions of a second are added by the caller.
SysTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  return SysTime(day) + hours(hh) + minutes(mm) + seconds(ss);
}

TEST(FormatRFC3339Test, FractionAndOffset) {
  struct Case {
    const char* name;
    OffsetTime in;
    const char* want;
  };
  const SysTime t = utc(2026, 3, 1, 10);
  // The case before the epoch lies 0.75 s below zero: the seconds round down to -1 and the
  // fraction counts up from there, which gives 59.25. Offset seconds are cut toward zero, so
  // -02:30:17 is written -02:30 and the wall clock reads 10:00 less 2:30. The latest instant
  // prints no fraction, so LatestTime() must be a whole second.
  const std::vector<Case> cases = {
      {"whole seconds in UTC", {t, seconds(0)}, "2026-03-01T10:00:00Z"},
      {"half a second", {t + nanoseconds(500'000'000), seconds(0)}, "2026-03-01T10:00:00.5Z"},
      {"all nine digits",
       {t + nanoseconds(123'456'789), seconds(0)},
       "2026-03-01T10:00:00.123456789Z"},
      {"leading zeros of the fraction stay",
       {t + nanoseconds(1'000), seconds(0)},
       "2026-03-01T10:00:00.000001Z"},
      {"east of UTC", {t, hours(3)}, "2026-03-01T13:00:00+03:00"},
      {"west of UTC, half hours", {t, -(hours(3) + minutes(30))}, "2026-03-01T06:30:00-03:30"},
      {"next day in the zone", {utc(2026, 12, 31, 23, 30), hours(1)}, "2027-01-01T00:30:00+01:00"},
      {"previous day in the zone",
       {utc(2026, 3, 1, 0, 30), hours(-1)},
       "2026-02-28T23:30:00-01:00"},
      {"before the epoch",
       {utc(1969, 12, 31, 23, 59, 59) + nanoseconds(250'000'000), seconds(0)},
       "1969-12-31T23:59:59.25Z"},
      // The wall clock follows the offset as written, so the text keeps the instant.
      {"offset seconds are dropped", {t, seconds(3 * 3600 + 59)}, "2026-03-01T13:00:00+03:00"},
      {"negative offset seconds are dropped",
       {t, -seconds(2 * 3600 + 30 * 60 + 17)},
       "2026-03-01T07:30:00-02:30"},
      {"latest instant", {LatestTime(), seconds(0)}, "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.in), c.want) << c.name;
}

TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    const char* name;
    const char* in;
    // UnixSeconds is the instant in UTC, not the wall clock: 13:00 at +03:00 and 10:00Z both give
    // t.
    RFC3339Time want;
  };
  const int64_t t = 1772359200;  // 2026-03-01T10:00:00Z
  const std::vector<Case> cases = {
      {"UTC", "2026-03-01T10:00:00Z", {t, 0, seconds(0)}},
      {"lower-case t and z", "2026-03-01t10:00:00z", {t, 0, seconds(0)}},
      {"fraction", "2026-03-01T10:00:00.25Z", {t, 250'000'000, seconds(0)}},
      {"digits beyond nanoseconds dropped",
       "2026-03-01T10:00:00.1234567891Z",
       {t, 123'456'789, seconds(0)}},
      {"east offset", "2026-03-01T13:00:00+03:00", {t, 0, hours(3)}},
      {"west offset", "2026-03-01T06:30:00-03:30", {t, 0, -(hours(3) + minutes(30))}},
      {"minus zero", "2026-03-01T10:00:00-00:00", {t, 0, seconds(0)}},
      {"year 1", "0001-01-01T00:00:00Z", {-62135596800, 0, seconds(0)}},
      {"year 1 in another zone", "0001-01-01T03:00:00+03:00", {-62135596800, 0, hours(3)}},
      {"year 9999", "9999-12-31T23:59:59Z", {253402300799, 0, seconds(0)}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    // Reading through got needs a value, so a failed parse ends the test here and prints the
    // parser's message.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->UnixSeconds, c.want.UnixSeconds) << c.name;
    EXPECT_EQ(got->Nanos, c.want.Nanos) << c.name;
    EXPECT_EQ(got->Offset, c.want.Offset) << c.name;
  }
}

TEST(ParseRFC3339Test, Rejects) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"empty", ""},
      {"no zone", "2026-03-01T10:00:00"},
      {"space for T", "2026-03-01 10:00:00Z"},
      {"offset without colon", "2026-03-01T10:00:00+0300"},
      {"offset hours only", "2026-03-01T10:00:00+03"},
      {"offset hour 24", "2026-03-01T10:00:00+24:00"},
      {"point without digits", "2026-03-01T10:00:00.Z"},
      {"comma fraction", "2026-03-01T10:00:00,5Z"},
      {"one-digit month", "2026-3-01T10:00:00Z"},
      {"30 February", "2026-02-30T10:00:00Z"},
      {"month 13", "2026-13-01T10:00:00Z"},
      {"hour 24", "2026-03-01T24:00:00Z"},
      {"leap second", "2016-12-31T23:59:60Z"},
      {"trailing data", "2026-03-01T10:00:00Zx"},
      {"leading space", " 2026-03-01T10:00:00Z"},
      {"five-digit year", "12026-03-01T10:00:00Z"},
      {"signed field", "2026-+3-01T10:00:00Z"},
  };
  for (const auto& [name, in] : cases) EXPECT_FALSE(ParseRFC3339(in).has_value()) << name;
}

TEST(RFC3339Test, RoundTripsAndClamps) {
  // These texts are already in the form the formatter writes, with upper-case letters and no
  // trailing zeros, or they would not come back unchanged. In the -00:30 case the sign has to
  // survive an hour of zero, and the instant is 00:29:59.999Z on the next day, past the epoch
  // although the text says 1969.
  for (const char* s : {"2026-03-01T10:00:00Z", "2026-03-01T13:00:00.000000001+03:00",
                        "1969-12-31T23:59:59.999-00:30", "2262-04-11T23:47:16Z"}) {
    auto parsed = ParseRFC3339(s);
    ASSERT_TRUE(parsed.has_value()) << s;
    EXPECT_EQ(FormatRFC3339(parsed->Zoned()), s);
  }
  // Beyond the clock: the instant is clamped, the offset is kept.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59+01:00")->Zoned(),
            (OffsetTime{LatestTime(), hours(1)}));
  // Year 1 is about -6.2e19 ns from the epoch, while 64 bits reach only about -9.2e18, so
  // multiplying without a range check would overflow.
  EXPECT_EQ(ParseRFC3339("0001-01-01T00:00:00Z")->Zoned().Time, EarliestTime());
}

// Sets TZ for one test and puts the old value back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor does the same after putting the old value
    // back.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set, in which case the destructor removes the variable instead of
  // setting it.
  std::optional<std::string> old_;
};

TEST(LocalUTCOffsetTest, FollowsTheZoneAndItsDaylightSavingTime) {
  {
    LocalZone zone("MSK-3");  // POSIX form: three hours east, no summer time
    EXPECT_EQ(LocalUTCOffset(utc(2026, 3, 1, 10)), hours(3));
  }
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(LocalUTCOffset(utc(2026, 3, 1, 10)), seconds(0));
  }
  {
    // Summer time runs from the last Sunday in March (M3.5.0) to the last Sunday in October at
    // 3:00 (M10.5.0/3). The two instants below fall on either side, so the offset must be worked
    // out for the instant given, not for the present moment.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(LocalUTCOffset(utc(2026, 1, 15, 12)), hours(1));
    EXPECT_EQ(LocalUTCOffset(utc(2026, 7, 15, 12)), hours(2));
  }
}

}  // namespace
}  // namespace vestrel::http
