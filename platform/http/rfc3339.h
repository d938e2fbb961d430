#pragma once
// RFC 3339 timestamps ("2026-03-01T10:00:00Z", "2026-03-01T13:00:00.5+03:00") as the
// session file stores them: the instant and the UTC offset it was written with.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/http_date.h"

namespace vestrel::http {

// An instant and the offset from UTC (east positive) to write it in.
struct OffsetTime {
  SysTime Time;
  std::chrono::seconds Offset{0};

  bool operator==(const OffsetTime&) const = default;
};

// Date and time in the offset's zone, then ".fraction" only when the fraction is not zero
// (at most nine digits, no trailing zeros), then "Z" for a zero offset, else "+hh:mm" or
// "-hh:mm". Seconds of an offset are dropped, and the wall clock is written in the offset
// that remains, so that the text still names the instant.
std::string FormatRFC3339(const OffsetTime& t);

// What a timestamp says, exactly: the seconds since the Unix epoch cover every four-digit
// year, also those that the clock cannot hold (0001-01-01T00:00:00Z is often written to
// mean "no time at all", and a reader must be able to tell it apart).
struct RFC3339Time {
  int64_t UnixSeconds = 0;
  int32_t Nanos = 0;  // digits beyond the ninth are dropped
  std::chrono::seconds Offset{0};

  // The instant, clamped to the clock's range, with its offset.
  OffsetTime Zoned() const { return {TimeFromUnix(UnixSeconds, Nanos), Offset}; }
  bool operator==(const RFC3339Time&) const = default;
};

// Accepts "YYYY-MM-DDTHH:MM:SS", an optional "." and one or more digits, then "Z" or
// "+hh:mm"/"-hh:mm"; "t" and "z" may be lower case. Nothing else, no surrounding space, and
// no leap second 60, which the clock cannot represent.
Result<RFC3339Time> ParseRFC3339(std::string_view s);

// The local zone's offset from UTC at instant t (daylight saving time included).
std::chrono::seconds LocalUTCOffset(SysTime t);

}  // namespace vestrel::http
