#pragma once
// HTTP dates, read strictly, and the clock range that every date of ours is clamped to.
//
// The clock counts nanoseconds in a signed 64-bit integer (on Linux), so it covers only the
// years 1677 to 2262. Dates outside that range are real ("Expires=Fri, 31 Dec 9999 ...", a
// Max-Age of a thousand years), so they are held at the nearest whole second the clock can
// represent instead of being refused or wrapped around.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vestrel::http {

using SysTime = std::chrono::system_clock::time_point;

// The last and first whole seconds the clock can represent.
SysTime LatestTime();
SysTime EarliestTime();

// seconds (plus nanos, 0 to 999999999) after 1970-01-01T00:00:00Z, clamped to
// [EarliestTime(), LatestTime()].
SysTime TimeFromUnix(int64_t seconds, int64_t nanos = 0);

// t + seconds, clamped to [EarliestTime(), LatestTime()] instead of overflowing.
SysTime AddSeconds(SysTime t, int64_t seconds);

// Parses an HTTP date in the fixed RFC 1123 form "Sun, 06 Nov 1994 08:49:37 GMT", and the
// same with dashes between day, month and year ("Sun, 06-Nov-1994 08:49:37 GMT"), which
// cookie Expires attributes still use. Strict: exact widths, case-sensitive names, "GMT"
// only, no surrounding space. The weekday must be a day name but is not checked against the
// date, since real servers send wrong ones. Years beyond the clock's range are clamped.
Result<SysTime> ParseHTTPDate(std::string_view s);

// Parses an HTTP-date as a header field other than a cookie carries it, in the three forms
// HTTP/1.1 defines and nothing else: "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year more than 50 years ahead is read in the
// century before) and asctime's "Sun Nov  6 08:49:37 1994". The dashed four-digit form that
// cookies use is not among them: a cache must read it as no date at all.
Result<SysTime> ParseHTTPDateField(std::string_view s, SysTime now);

// "Sun, 06 Nov 1994 08:49:37 GMT"; the fraction of a second is dropped.
std::string FormatHTTPDate(SysTime t);

}  // namespace vestrel::http
