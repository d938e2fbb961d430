/*
 * Turns an instant with a UTC offset into RFC 3339 text and back, and asks the system for the
 * local zone's offset. Formatting adds the offset to the instant to get the wall clock; parsing
 * reads the wall clock from fixed columns, then the fraction and the zone, and subtracts the
 * offset again. Whole seconds are counted with the nanoseconds carried apart. The functions share
 * no state of their own, so they can be called in any order.
 */
#include "platform/http/rfc3339.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/http/quote.h"

namespace vestrel::http {
namespace {

using std::chrono::seconds;

// Gives -1 when the text is too short or holds anything but digits, a sign included; a valid
// result is never negative, so callers test for that alone.
int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(const OffsetTime& t) {
  auto since = t.Time.time_since_epoch();
  // floor, not truncation, keeps nanos in 0..999999999 before 1970: -0.25 s becomes whole -1 and
  // nanos 750000000.
  auto whole = std::chrono::floor<seconds>(since);
  int64_t nanos = std::chrono::nanoseconds(since - whole).count();
  // The offset as written: whole minutes, toward zero. The wall clock uses that same offset,
  // so that the text names the same instant (historic zones have offsets with seconds).
  const seconds offset = std::chrono::duration_cast<std::chrono::minutes>(t.Offset);
  // The wall clock of the offset's zone, counted in seconds so that the edges of the clock's
  // range cannot overflow.
  seconds local = whole + offset;
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day date{std::chrono::sys_days(days)};
  std::chrono::hh_mm_ss<seconds> time{local - days};

  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    // 500000000 shrinks to "5"; nanos is not zero here, so a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  int64_t off = offset.count() / 60;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

Result<RFC3339Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse RFC 3339 time {}: {}", Quote(s), why));
  };
  // 0         1
  // 0123456789012345678
  // 2006-01-02T15:04:05
  if (s.size() < 20) return fail("too short");
  int year = digits(s, 0, 4);
  int month = digits(s, 5, 2);
  int day = digits(s, 8, 2);
  int hour = digits(s, 11, 2);
  int minute = digits(s, 14, 2);
  int second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return fail("not of the form 2006-01-02T15:04:05Z");
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return fail("no such day");
  if (hour > 23 || minute > 59 || second > 59) return fail("time out of range");

  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    // Weight of the next digit: ".25" adds 2 * 100000000 and 5 * 10000000, so nanos is 250000000.
    // After nine digits it is 0, and further ones add nothing.
    int64_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      nanos += (s[i] - '0') * scale;
    if (i == start) return fail("empty fraction");
  }

  int64_t offset = 0;
  std::string_view zone = s.substr(i);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    // A short zone makes digits() return -1 instead of reading past the end, and the size is
    // tested before the characters are.
    int oh = digits(zone, 1, 2);
    int om = digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || oh < 0 ||
        om < 0)
      return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }

  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  RFC3339Time t;
  // 1970-01-01T03:00:00+03:00 gives 0 + 10800 - 10800 = 0.
  t.UnixSeconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.Nanos = static_cast<int32_t>(nanos);
  t.Offset = seconds(offset);
  return t;
}

seconds LocalUTCOffset(SysTime t) {
  std::time_t secs = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

}  // namespace vestrel::http
