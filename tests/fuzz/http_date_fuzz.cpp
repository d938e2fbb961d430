// HTTP dates: the parser is strict, and whatever it accepts (or the formatter writes, for
// any instant the clock holds) reads back as the same instant.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/http_date.h"
#include "tests/fuzz/fuzz_check.h"

using namespace vestrel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto t = ParseHTTPDate(in)) {
    FUZZ_CHECK(*t == std::chrono::floor<std::chrono::seconds>(*t),
               "a parsed date has a fraction of a second", {"input", in});
    FUZZ_CHECK(*t >= EarliestTime() && *t <= LatestTime(), "a parsed date is out of range",
               {"input", in});
    const std::string written = FormatHTTPDate(*t);
    auto back = ParseHTTPDate(written);
    FUZZ_CHECK(back && *back == *t, "a parsed date does not survive being written", {"input", in},
               {"written", written});
  }

  // A header field's date: only whole seconds in range, and never what the cookies' dashed
  // form would read.
  if (auto t = ParseHTTPDateField(in, TimeFromUnix(1798156800))) {
    FUZZ_CHECK(*t == std::chrono::floor<std::chrono::seconds>(*t),
               "a field's date has a fraction of a second", {"input", in});
    FUZZ_CHECK(*t >= EarliestTime() && *t <= LatestTime(), "a field's date is out of range",
               {"input", in});
    FUZZ_CHECK(in.size() != 29 || in[7] == ' ', "a dashed date was read as a field's date",
               {"input", in});
  }

  // The same input read as an instant: seconds since the epoch, then nanoseconds.
  if (size >= sizeof(int64_t)) {
    int64_t secs = 0;
    uint32_t nanos = 0;
    std::memcpy(&secs, data, sizeof secs);
    if (size >= sizeof secs + sizeof nanos) std::memcpy(&nanos, data + sizeof secs, sizeof nanos);
    const SysTime t = TimeFromUnix(secs, nanos % 1'000'000'000);
    const std::string written = FormatHTTPDate(t);
    auto back = ParseHTTPDate(written);
    FUZZ_CHECK(back && *back == std::chrono::floor<std::chrono::seconds>(t),
               "a written date does not read back", {"written", written});
    const SysTime later = AddSeconds(t, secs);
    FUZZ_CHECK(later >= EarliestTime() && later <= LatestTime(), "AddSeconds left the range",
               {"written", written});
  }
  return 0;
}
