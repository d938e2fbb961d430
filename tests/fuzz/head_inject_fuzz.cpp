// The injection middleware with a body cut into chunks at random places, the way a
// backend's answer arrives: the scripts go in before the first head close tag however the
// tag is split across chunks, and nothing else about the body changes. What the input
// holds:
//   byte 0   bits 0-2: the Content-Type the handler sets (see kTypes); bit 3: the handler
//            flushes before its first write
//   byte 1   number of cuts (0 to 15), then two bytes per cut: the length of each chunk
//   the rest the body
// The expected answer is worked out here from the documented rules, independently of the
// middleware's own helpers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/runtime_inject.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/recorder.h"

using namespace vestrel;

namespace {

constexpr std::string_view kTypes[] = {
    "",  // none: the first chunk decides
    "text/html; charset=utf-8",
    "TEXT/HTML",
    "application/json",
    " text/html",  // a leading space: not HTML
    "application/xhtml+xml",
    "text/htmlx",  // begins with text/html, so it counts
    "text/plain",
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

size_t headCloseAt(std::string_view body) {
  std::string folded(body);
  std::transform(folded.begin(), folded.end(), folded.begin(), lower);
  return folded.find("</head>");
}

// A flush before the first write changes nothing here: a page, or an answer without a
// type, still waits for its first bytes; anything else passes through either way.
bool heldBack(std::string_view type, std::string_view firstChunk) {
  std::string folded(type);
  std::transform(folded.begin(), folded.end(), folded.begin(), lower);
  if (folded.starts_with("text/html")) return true;
  if (!type.empty()) return false;
  size_t first = firstChunk.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && firstChunk[first] == '<';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view type = kTypes[data[0] & 7];
  const bool flushFirst = (data[0] & 8) != 0;
  size_t cuts = data[1] & 15;
  size_t at = 2;
  std::vector<size_t> lengths;
  for (size_t i = 0; i < cuts && at + 2 <= size; ++i, at += 2)
    lengths.push_back(static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + at, size - at);

  std::vector<std::string_view> chunks;
  std::string_view rest = body;
  for (size_t n : lengths) {
    n = std::min(n, rest.size());
    chunks.push_back(rest.substr(0, n));  // empty chunks too: a write of nothing is a write
    rest.remove_prefix(n);
  }
  if (!rest.empty()) chunks.push_back(rest);

  http::Handler handler = [&](http::ResponseWriter& w, http::Request&) {
    if (!type.empty()) w.Header().Set("Content-Type", type);
    w.Header().Set("X-Kept", "1");
    if (flushFirst) (void)w.Flush();
    for (std::string_view c : chunks) (void)w.Write(c);
  };
  testing::Recorder rec;
  http::Request req;
  desktop::RuntimeInjectMiddleware(handler)(rec, req);

  FUZZ_CHECK(rec.wroteHeader && rec.status == 200, "the answer lost its status", {"body", body});
  FUZZ_CHECK(rec.sentHeader.Get("X-Kept") == "1", "the handler's header did not reach the peer",
             {"body", body});
  if (chunks.empty()) {
    FUZZ_CHECK(rec.body.empty(), "a body appeared from nowhere", {"sent", rec.body});
    return 0;
  }
  std::string want(body);
  if (heldBack(type, chunks.front())) {
    if (size_t close = headCloseAt(body); close != std::string::npos)
      want.insert(close, desktop::runtimeScriptTags);
    FUZZ_CHECK(rec.body == want, "the held-back page is not the page with the scripts",
               {"body", body}, {"sent", rec.body}, {"expected", want});
    FUZZ_CHECK(rec.sentHeader.Get("Content-Length") == std::to_string(want.size()),
               "Content-Length does not match the edited page", {"body", body},
               {"Content-Length", rec.sentHeader.Get("Content-Length")});
    FUZZ_CHECK(rec.writes.size() == 1, "a held-back page went out in pieces", {"body", body});
  } else {
    FUZZ_CHECK(rec.body == want, "a passed-through body changed", {"body", body},
               {"sent", rec.body});
    FUZZ_CHECK(!rec.sentHeader.Has("Content-Length"), "a streamed body got a Content-Length",
               {"body", body});
  }

  FUZZ_CHECK(desktop::containsHeadClose(body) == (headCloseAt(body) != std::string::npos),
             "containsHeadClose disagrees with a plain search", {"body", body});
  return 0;
}
