// The session file as the jar reads it at start-up: any content decodes or is refused as
// a whole, and what decodes is written back and read again without change, so a restart
// never alters a session.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apps/desktop/jar.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto entries = desktop::decodeSessionFile(in);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    FUZZ_CHECK(fuzz::validUTF8(e.Name) && fuzz::validUTF8(e.Value) && fuzz::validUTF8(e.Path),
               "a decoded string is not UTF-8", {"input", in}, {"value", e.Value});
  }
  const std::string written = desktop::encodeSessionFile(*entries);
  auto back = desktop::decodeSessionFile(written);
  FUZZ_CHECK(back.has_value(), "the file written from a decoded one does not decode", {"input", in},
             {"written", written});
  FUZZ_CHECK(*back == *entries, "entries changed on the way through the file", {"input", in},
             {"written", written});
  FUZZ_CHECK(desktop::encodeSessionFile(*back) == written, "writing the file is not stable",
             {"input", in}, {"written", written});
  return 0;
}
