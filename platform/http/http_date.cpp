/*
 * Converts between HTTP date text and clock times. The parsers check fixed character positions,
 * read numbers with digits and names with indexOf, and pass the parts to dateAt, which validates
 * the calendar day and hands a count of seconds to TimeFromUnix. TimeFromUnix and AddSeconds
 * compare in whole seconds first, so that dates beyond the clock's range are clamped.
 * FormatHTTPDate goes the other way, splitting a time into a day and a time of day.
 */
#include "platform/http/http_date.h"

#include <array>

#include <fmt/format.h>

#include "platform/http/quote.h"

namespace vestrel::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using Duration = std::chrono::system_clock::duration;

// Sunday comes first so that the index equals weekday::c_encoding(), which FormatHTTPDate uses.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// duration_cast truncates toward zero, which for both ends of the range is the whole second
// that still lies inside it.
int64_t latestSecond() {
  return duration_cast<seconds>(SysTime::max().time_since_epoch()).count();
}
int64_t earliestSecond() {
  return duration_cast<seconds>(SysTime::min().time_since_epoch()).count();
}

// The value of the n digits at s[at], or -1 when one of them is not a digit.
int digits(std::string_view s, size_t at, size_t n) {
  // The caller must have checked that s holds at least at + n characters.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Case-sensitive; -1 for an unknown name, so callers that add 1 for a month get 0.
int indexOf(std::string_view name, auto const& names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Refuses the -1 of digits and the month 0 of an unknown name, so callers may pass month, hour,
// minute and second unchecked; day must not be negative. A leap second (60) is refused.
Result<SysTime> dateAt(int year, int month, int day, int hour, int minute, int second) {
  if (month == 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return Fail("time out of range");
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 30 Feb, or 29 Feb outside leap years.
  if (!date.ok()) return Fail("no such day");
  // 06 Nov 1994 is day 9075, so 08:49:37 on it gives 9075 * 86400 + 31777 = 784111777.
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return TimeFromUnix(days * 86400 + hour * 3600 + minute * 60 + second);
}

// "08:49:37" at s[at].
bool clock(std::string_view s, size_t at, int& hour, int& minute, int& second) {
  if (s.size() < at + 8 || s[at + 2] != ':' || s[at + 5] != ':') return false;
  hour = digits(s, at, 2);
  minute = digits(s, at + 3, 2);
  second = digits(s, at + 6, 2);
  return hour >= 0 && minute >= 0 && second >= 0;
}

}  // namespace

SysTime LatestTime() {
  return SysTime(seconds(latestSecond()));
}
SysTime EarliestTime() {
  return SysTime(seconds(earliestSecond()));
}

SysTime TimeFromUnix(int64_t secs, int64_t nanos) {
  // Clamping comes before the conversion to the clock's finer unit, which could overflow.
  if (secs > latestSecond()) return LatestTime();
  if (secs < earliestSecond()) return EarliestTime();
  SysTime whole{seconds(secs)};
  auto frac = duration_cast<Duration>(std::chrono::nanoseconds(nanos));
  // In the last second the fraction may not fit; subtracting it from the maximum tests this
  // without overflowing.
  if (whole > SysTime::max() - frac) return LatestTime();
  return whole + frac;
}

SysTime AddSeconds(SysTime t, int64_t secs) {
  // Compare in whole seconds so that nothing is converted to the clock's unit before it is
  // known to fit.
  int64_t base = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  // The room left is compared with secs, as base + secs itself could overflow int64_t.
  if (secs > 0 && secs > latestSecond() - base) return LatestTime();
  if (secs < 0 && secs < earliestSecond() - base) return EarliestTime();
  // Floor keeps the fraction non-negative before 1970 too: -0.25 s is base -1 plus 0.75 s.
  auto frac = std::chrono::nanoseconds(t - std::chrono::floor<seconds>(t));
  return TimeFromUnix(base + secs, frac.count());
}

Result<SysTime> ParseHTTPDate(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse HTTP date {}: {}", Quote(s), why));
  };
  // 0         1         2
  // 01234567890123456789012345678
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (s.size() != 29) return fail("not of the form \"Sun, 06 Nov 1994 08:49:37 GMT\"");
  if (indexOf(s.substr(0, 3), kDays) < 0 || s.substr(3, 2) != ", ") return fail("bad weekday");
  char sep = s[7];
  if ((sep != ' ' && sep != '-') || s[11] != sep) return fail("bad date separator");
  int day = digits(s, 5, 2);
  int month = indexOf(s.substr(8, 3), kMonths) + 1;
  int year = digits(s, 12, 4);
  if (day < 0 || month == 0 || year < 0) return fail("bad date");
  if (s[16] != ' ' || s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
    return fail("bad time or zone");
  // The digits of the time go in unchecked, as dateAt refuses the -1 of a non-digit.
  auto t = dateAt(year, month, day, digits(s, 17, 2), digits(s, 20, 2), digits(s, 23, 2));
  if (!t) return fail(t.error().Message());
  return *t;
}

// Length and separators pick the form. A dashed four-digit date has 29 characters but no space at
// s[7], and its short weekday is not in kWeekdays, so it reaches the failure at the end.
Result<SysTime> ParseHTTPDateField(std::string_view s, SysTime now) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse HTTP date {}: {}", Quote(s), why));
  };
  int hour = 0, minute = 0, second = 0;
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (s.size() == 29 && s[7] == ' ') return ParseHTTPDate(s);
  // Sun Nov  6 08:49:37 1994
  if (s.size() == 24 && indexOf(s.substr(0, 3), kDays) >= 0 && s[3] == ' ' && s[7] == ' ' &&
      s[10] == ' ' && s[19] == ' ') {
    int month = indexOf(s.substr(4, 3), kMonths) + 1;
    int day = s[8] == ' ' ? digits(s, 9, 1) : digits(s, 8, 2);
    int year = digits(s, 20, 4);
    if (day < 0 || year < 0 || !clock(s, 11, hour, minute, second)) return fail("bad asctime date");
    auto t = dateAt(year, month, day, hour, minute, second);
    if (!t) return fail(t.error().Message());
    return *t;
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  const size_t comma = s.find(", ");
  if (comma != std::string_view::npos && indexOf(s.substr(0, comma), kWeekdays) >= 0 &&
      s.size() == comma + 24) {
    // The size test leaves exactly 22 characters here, so the fixed positions below exist even
    // before the separators are checked.
    std::string_view rest = s.substr(comma + 2);  // 06-Nov-94 08:49:37 GMT
    int day = digits(rest, 0, 2);
    int month = indexOf(rest.substr(3, 3), kMonths) + 1;
    int yy = digits(rest, 7, 2);
    if (rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || day < 0 || yy < 0 ||
        !clock(rest, 10, hour, minute, second) || rest.substr(18) != " GMT")
      return fail("bad RFC 850 date");
    // Two digits name the year nearest to now that is not more than 50 years ahead.
    const int thisYear = static_cast<int>(
        std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
    int year = thisYear - thisYear % 100 + yy;
    // With now in 2024, 94 gives 2094, which is beyond 2074 and becomes 1994; 74 stays 2074.
    if (year > thisYear + 50) year -= 100;
    auto t = dateAt(year, month, day, hour, minute, second);
    if (!t) return fail(t.error().Message());
    return *t;
  }
  return fail("not an HTTP date");
}

std::string FormatHTTPDate(SysTime t) {
  auto secs = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  // Floor makes times before 1970 work: second -1 is day -1 plus 86399 s, 31 Dec 1969 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(seconds(secs));
  std::chrono::sys_days day{days};
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<seconds> time{seconds(secs) - days};
  return fmt::format(
      "{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
      kDays[std::chrono::weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
      kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
      time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace vestrel::http
