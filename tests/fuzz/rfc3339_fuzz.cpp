// RFC 3339 timestamps as the session file holds them: whatever the parser accepts, and
// whatever the formatter writes for an instant and a whole-minute offset, reads back as
// the same instant with the same offset.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/rfc3339.h"
#include "tests/fuzz/fuzz_check.h"

using namespace vestrel::http;

namespace {

bool inClockRange(const RFC3339Time& t) {
  const auto first = std::chrono::floor<std::chrono::seconds>(EarliestTime().time_since_epoch());
  const auto last = std::chrono::floor<std::chrono::seconds>(LatestTime().time_since_epoch());
  return t.UnixSeconds > first.count() && t.UnixSeconds < last.count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto p = ParseRFC3339(in)) {
    FUZZ_CHECK(p->Nanos >= 0 && p->Nanos < 1'000'000'000, "nanoseconds out of range",
               {"input", in});
    FUZZ_CHECK(p->Offset > -std::chrono::hours(24) && p->Offset < std::chrono::hours(24),
               "offset out of range", {"input", in});
    const OffsetTime zoned = p->Zoned();
    const std::string written = FormatRFC3339(zoned);
    auto back = ParseRFC3339(written);
    FUZZ_CHECK(back.has_value(), "a written timestamp does not parse", {"input", in},
               {"written", written});
    FUZZ_CHECK(back->Zoned() == zoned, "a timestamp does not survive being written", {"input", in},
               {"written", written});
    if (inClockRange(*p)) {
      FUZZ_CHECK(*back == *p, "a timestamp in the clock's range changed on the way", {"input", in},
                 {"written", written});
    }
  }

  // The input read as an instant and an offset in minutes.
  if (size >= sizeof(int64_t) + sizeof(uint32_t) + sizeof(int16_t)) {
    int64_t secs = 0;
    uint32_t nanos = 0;
    int16_t minutes = 0;
    std::memcpy(&secs, data, sizeof secs);
    std::memcpy(&nanos, data + sizeof secs, sizeof nanos);
    std::memcpy(&minutes, data + sizeof secs + sizeof nanos, sizeof minutes);
    const OffsetTime t{TimeFromUnix(secs, nanos % 1'000'000'000),
                       std::chrono::minutes(minutes % (24 * 60))};
    const std::string written = FormatRFC3339(t);
    auto back = ParseRFC3339(written);
    FUZZ_CHECK(back && back->Zoned() == t, "a written timestamp does not read back",
               {"written", written});
    (void)LocalUTCOffset(t.Time);
  }
  return 0;
}
