// Set-Cookie lines as a backend sends them (one per input line) through the parser, the
// jar and the request's Cookie header. Beyond "no crash": nothing a backend sends may put
// a control byte into the Cookie header the proxy writes, the jar keeps the last word on
// each cookie, and what the session file records reads back unchanged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/jar.h"
#include "platform/http/cookie.h"
#include "platform/http/header_map.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/utf8.h"

using namespace vestrel;

namespace {

bool hasControl(std::string_view s) {
  // Unsigned, so bytes from 0x80 up do not turn negative and pass for control bytes.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The clock of the cookie test lines these targets are seeded with.
http::SysTime testClock() {
  return http::TimeFromUnix(1502236800);
}  // 2017-08-09T00:00:00Z

// Blank lines in the middle are kept but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> splitLines(std::string_view in) {
  std::vector<std::string> lines;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    lines.emplace_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  return lines;
}

// Called both for the cookies straight from the parser and for what the jar hands out, so either
// source has to yield a sendable header.
void checkCookieHeader(const std::vector<http::Cookie>& cookies, std::string_view in) {
  const std::string header = http::WriteCookieHeader(cookies);
  FUZZ_CHECK(!hasControl(header), "the Cookie header holds a control byte", {"input", in},
             {"header", header});
  FUZZ_CHECK(http::HeaderMap::ValidValue(header), "the Cookie header is not a valid value",
             {"input", in}, {"header", header});
}

// The last line about a cookie decides what the jar holds for it.
void checkLastWordKept(const std::vector<http::Cookie>& cookies, std::string_view in) {
  if (cookies.empty()) return;
  auto jar = desktop::OpenSessionJar("", testClock);
  jar->Store(cookies);
  const http::Cookie& last = cookies.back();
  // The lookup below asks for "/", so a last cookie with a narrower path says nothing about what
  // should come back.
  if (!(last.Path.empty() || last.Path == "/")) return;
  const http::SysTime t = testClock();
  std::optional<http::SysTime> expiry = last.Expires;
  // A positive Max-Age overrides Expires: 60 with an Expires in the past gives an expiry of
  // 1502236860, so the cookie is live. Zero leaves Expires to decide, and a negative value deletes
  // the cookie in the next line.
  if (last.MaxAge > 0) expiry = http::AddSeconds(t, last.MaxAge);
  // An empty value counts as a deletion, and an expiry equal to the current time is already over.
  // With no expiry at all the cookie stays live.
  const bool live = last.MaxAge >= 0 && !last.Value.empty() && (!expiry || *expiry > t);
  bool sent = false;
  for (const http::Cookie& c : jar->For("/")) {
    FUZZ_CHECK(!c.Value.empty(), "the jar sends a cookie without a value", {"input", in},
               {"name", c.Name});
    // Each cookie returned under this name must carry the last value, so an older one left beside
    // the new one fails as well.
    if (c.Name == last.Name) {
      FUZZ_CHECK(c.Value == last.Value, "the jar sends another value than the last line set",
                 {"input", in}, {"sent", c.Value}, {"last set", last.Value});
      sent = true;
    }
  }
  // Checked in both directions: a live cookie has to be sent, and a deleted or expired one must
  // not be.
  FUZZ_CHECK(sent == live,
             live ? "the jar lost a live cookie" : "the jar sends a cookie its last line deleted",
             {"input", in}, {"name", last.Name});
  checkCookieHeader(jar->For("/some/path"), in);
}

// Builds the entries directly from the parsed cookies, without going through the jar, so
// duplicates and already expired cookies reach the file code too.
void checkSessionFileRoundTrip(const std::vector<http::Cookie>& cookies, std::string_view in) {
  std::vector<desktop::storedCookie> entries;
  for (const http::Cookie& c : cookies) {
    desktop::storedCookie e{c.Name, c.Value, c.Path, std::nullopt};
    // Only Expires is carried over, at offset zero; Max-Age plays no part in these entries.
    if (c.Expires) e.Expires = http::OffsetTime{*c.Expires, std::chrono::seconds(0)};
    entries.push_back(std::move(e));
  }
  const std::string file = desktop::encodeSessionFile(entries);
  auto back = desktop::decodeSessionFile(file);
  FUZZ_CHECK(back.has_value(), "the session file written does not read back", {"input", in},
             {"file", file});
  // Has to come before the loop, which indexes the decoded list by the positions of the original
  // one.
  FUZZ_CHECK(back->size() == entries.size(), "the session file lost entries", {"input", in},
             {"file", file});
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& want = entries[i];
    const auto& got = (*back)[i];
    // Compared for every entry, whether or not its strings are valid UTF-8.
    FUZZ_CHECK(got.Expires == want.Expires, "an expiry changed on the way through the file",
               {"input", in}, {"file", file});
    // One invalid string among the three relaxes the comparison for the whole entry: a name
    // holding a lone 0xff byte need not come back the same, but all three strings must come back
    // as valid UTF-8.
    if (fuzz::validUTF8(want.Name) && fuzz::validUTF8(want.Value) && fuzz::validUTF8(want.Path)) {
      FUZZ_CHECK(got.Name == want.Name && got.Value == want.Value && got.Path == want.Path,
                 "a cookie changed on the way through the file", {"input", in}, {"file", file});
    } else {
      FUZZ_CHECK(
          fuzz::validUTF8(got.Name) && fuzz::validUTF8(got.Value) && fuzz::validUTF8(got.Path),
          "invalid UTF-8 came back from the file", {"input", in}, {"file", file});
    }
  }
}

}  // namespace

// Checks each line alone first, then parses all lines together and passes that one list to the
// three checks above. A failing check aborts the process, so later ones can rely on earlier ones
// having held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = splitLines(in);
  for (const std::string& line : lines) {
    auto c = http::ParseSetCookie(line);
    // A refused line is a normal outcome; only accepted cookies have properties to keep.
    if (!c) continue;
    FUZZ_CHECK(http::ValidCookieName(c->Name), "a parsed cookie has an unsendable name",
               {"line", line}, {"name", c->Name});
    FUZZ_CHECK(!hasControl(c->Value), "a parsed cookie value holds a control byte", {"line", line},
               {"value", c->Value});
  }
  const std::vector<http::Cookie> cookies = http::ParseSetCookies(lines);
  checkCookieHeader(cookies, in);
  checkLastWordKept(cookies, in);
  checkSessionFileRoundTrip(cookies, in);
  return 0;
}
