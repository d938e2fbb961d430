#include "platform/shell/verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/identity.h"

namespace vestrel::shell {
namespace {

constexpr const char* kOurs = "ours";  // the Origin column: our origin, whatever its port

// One request as the engine sends it to our origin, with the Fetch Metadata WebKitGTK 2.50
// gives it on http://127.0.0.1:PORT (measured: same-origin for a page's requests and its own
// frames, none for the window's own loads, cross-site for everything a foreign frame asks,
// with or without a referrer; no Fetch Metadata on a synchronous XHR).
struct Row {
  const char* what;  // what the user (or the hostile page) does
  const char* method;
  const char* site;  // Sec-Fetch-Site; nullptr: absent (and Mode and Dest with it)
  const char* mode;
  const char* dest;
  const char* origin;  // nullptr: absent; kOurs; or another origin
  bool marked;         // the shell's mark (kForeignInitiatorHeader) on it
  bool ours;
  int refusal;
};

// The service's own flows keep the session; every trick of another origin's frame or page
// goes without it, and may change nothing.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // The window's own.
      {"the start page the window loads", "GET", "none", "navigate", "document", nullptr, false,
       true, 0},
      {"a link of our page", "GET", "same-origin", "navigate", "document", nullptr, false, true, 0},
      {"a form of our page", "POST", "same-origin", "navigate", "document", kOurs, false, true, 0},
      {"a GET form of our page", "GET", "same-origin", "navigate", "document", nullptr, false, true,
       0},
      {"a fetch of our page", "PUT", "same-origin", "cors", "empty", kOurs, false, true, 0},
      {"a picture of our page", "GET", "same-origin", "no-cors", "image", nullptr, false, true, 0},
      {"our own iframe", "GET", "same-origin", "navigate", "iframe", nullptr, false, true, 0},
      {"our page uses its iframe from onload: the frame's fetch", "POST", "same-origin", "cors",
       "empty", kOurs, false, true, 0},
      {"our page posts a form into its iframe", "POST", "same-origin", "navigate", "iframe", kOurs,
       false, true, 0},
      {"a redirect within the origin", "GET", "same-origin", "navigate", "document", nullptr, false,
       true, 0},
      {"the sign-in's return: the page hands the browser's code to the service", "POST",
       "same-origin", "cors", "empty", kOurs, false, true, 0},
      {"the sign-in's return: the page goes on to the signed-in page", "GET", "same-origin",
       "navigate", "document", nullptr, false, true, 0},
      {"a reload", "GET", "none", "navigate", "document", nullptr, false, true, 0},
      {"back or forward", "GET", "none", "navigate", "document", nullptr, false, true, 0},
      {"a form resent by a reload", "POST", "none", "navigate", "document", "null", false, true, 0},
      {"the offline page's return", "GET", "same-origin", "navigate", "document", nullptr, false,
       true, 0},
      {"a download the user started from a link of our page", "GET", "same-origin", "navigate",
       "empty", nullptr, false, true, 0},
      {"a download the user started from the window", "GET", "none", "navigate", "empty", nullptr,
       false, true, 0},
      {"a WebSocket of our page", "GET", "same-origin", "websocket", "websocket", kOurs, false,
       true, 0},
      {"a service worker's fetch", "GET", "same-origin", "cors", "empty", nullptr, false, true, 0},
      {"a synchronous XHR of our page (no Fetch Metadata)", "POST", nullptr, nullptr, nullptr,
       kOurs, false, true, 0},
      {"a preflight of our page", "OPTIONS", "same-origin", "cors", "empty", kOurs, false, true, 0},

      // Another origin's frame or page, whatever it tries.
      {"another site's frame's picture", "GET", "cross-site", "no-cors", "image", nullptr, false,
       false, 0},
      {"another site's frame's fetch", "GET", "cross-site", "cors", "empty", "https://evil.example",
       false, false, 0},
      {"another site's frame's no-cors POST", "POST", "cross-site", "no-cors", "empty",
       "https://evil.example", false, false, 403},
      {"another site's frame's iframe of our page", "GET", "cross-site", "navigate", "iframe",
       nullptr, false, false, 0},
      {"another site's frame's form into a frame", "POST", "cross-site", "navigate", "iframe",
       "https://evil.example", false, false, 403},
      {"another site's frame's GET form or link", "GET", "cross-site", "navigate", "document",
       nullptr, false, false, 0},
      {"another site's frame's top.location: lands without the session", "GET", "cross-site",
       "navigate", "document", nullptr, false, false, 0},
      {"another site's frame's top.location with a form", "POST", "cross-site", "navigate",
       "document", "null", false, false, 403},
      {"another site's page's new window, which the shell loads here", "GET", "none", "navigate",
       "document", nullptr, true, false, 0},
      {"a page of ours that marks its own fetch as another's loses the session", "GET",
       "same-origin", "cors", "empty", kOurs, true, false, 0},
      {"a redirect chain that passed another site", "GET", "cross-site", "navigate", "document",
       nullptr, false, false, 0},
      {"another port of 127.0.0.1", "GET", "same-site", "no-cors", "image", nullptr, false, false,
       0},
      {"another port's DELETE", "DELETE", "same-site", "cors", "empty", "https://127.0.0.1:9",
       false, false, 403},
      {"another site's preflight", "OPTIONS", "cross-site", "cors", "empty", "https://evil.example",
       false, false, 0},
      {"none on a subresource", "GET", "none", "no-cors", "image", nullptr, false, false, 0},
      {"none on a fetch", "POST", "none", "cors", "empty", nullptr, false, false, 403},
      {"no Fetch Metadata and no Origin", "POST", nullptr, nullptr, nullptr, nullptr, false, false,
       403},
      {"no Fetch Metadata on a GET", "GET", nullptr, nullptr, nullptr, nullptr, false, false, 0},
      {"no Fetch Metadata, another Origin", "POST", nullptr, nullptr, nullptr,
       "https://127.0.0.1:9", false, false, 403},
      {"no Fetch Metadata, our address over plain http", "POST", nullptr, nullptr, nullptr,
       "http://127.0.0.1:25000", false, false, 403},
      {"a value of no meaning", "GET", "same-origin, cross-site", "navigate", "document", nullptr,
       false, false, 0},
  };
  return table;
}

const Row& rowNamed(std::string_view what) {
  for (const auto& r : rows()) {
    if (r.what == what) return r;
  }
  ADD_FAILURE() << "no row " << what;
  return rows().front();
}

// curl or a benchmark: a GET without Fetch Metadata or Origin.
const Row kProgram{
    "a program that is no browser", "GET", nullptr, nullptr, nullptr, nullptr, false, false, 0};

http::HeaderMap headersOf(const Row& r) {
  http::HeaderMap h;
  if (r.site) h.Set("Sec-Fetch-Site", r.site);
  if (r.mode) h.Set("Sec-Fetch-Mode", r.mode);
  if (r.dest) h.Set("Sec-Fetch-Dest", r.dest);
  if (r.origin) h.Set("Origin", r.origin == kOurs ? std::string(kOrigin) : r.origin);
  if (r.marked) h.Set(kForeignInitiatorHeader, "1");
  return h;
}

class VerdictTest : public testing::Test {
 protected:
  void SetUp() override { OriginName::Set(25000); }
};

// A synchronous XMLHttpRequest goes out without Fetch Metadata; a GET of one carries no
// Origin either, so its Referer tells whose it is: ours only with our origin's own.
TEST_F(VerdictTest, ASynchronousGetIsOursByItsReferer) {
  const std::string ours = std::string(kOrigin);
  struct Case {
    const char* what;
    std::string referer;  // empty: none
    std::string origin;   // empty: none
    bool ours;
  } cases[] = {
      {"our page's synchronous GET", ours + "/lessons/5", "", true},
      {"another site's frame's synchronous GET", "https://evil.example/ad", "", false},
      {"a page that sends no Referer", "", "", false},
      {"another port of 127.0.0.1", "https://127.0.0.1:9/x", "", false},
      {"our address over plain http", "http://127.0.0.1:25000/x", "", false},
      {"a host that only starts like ours", ours + ".evil.example/x", "", false},
      {"our Referer with another Origin", ours + "/x", "https://evil.example", false},
  };
  for (const auto& c : cases) {
    http::HeaderMap h;
    if (!c.referer.empty()) h.Set("Referer", c.referer);
    if (!c.origin.empty()) h.Set("Origin", c.origin);
    EXPECT_EQ(JudgeRequest("GET", h).Ours, c.ours) << c.what;
  }
}

TEST_F(VerdictTest, OursByFetchMetadata) {
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.what);
    Verdict v = JudgeRequest(r.method, headersOf(r));
    EXPECT_EQ(v.Ours, r.ours);
    EXPECT_EQ(v.Refusal, r.refusal);
  }
}

TEST_F(VerdictTest, FetchMetadataGivenTwiceIsNotReadInThePagesFavour) {
  http::HeaderMap twice;
  twice.Add("Sec-Fetch-Site", "same-origin");
  twice.Add("Sec-Fetch-Site", "same-origin");
  twice.Set("Sec-Fetch-Mode", "cors");
  EXPECT_FALSE(JudgeRequest("GET", twice).Ours);
  EXPECT_EQ(JudgeRequest("POST", twice).Refusal, 403);
  EXPECT_FALSE(JudgeRequest("GET", twice, Front::OriginTool).Ours);
}

// The origin tool serves tests and benchmarks with the window's verdict: every browser's
// request (with Fetch Metadata) is judged as the window judges it; a program without Fetch
// Metadata (curl) stands for the window; a mark is a client's own and counts for nothing.
TEST_F(VerdictTest, TheOriginToolJudgesAsTheWindow) {
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.what);
    Verdict v = JudgeRequest(r.method, headersOf(r), Front::OriginTool);
    if (!r.site) {
      EXPECT_TRUE(v.Ours);
      EXPECT_EQ(v.Refusal, 0);
    } else if (!r.marked) {
      EXPECT_EQ(v.Ours, r.ours);
      EXPECT_EQ(v.Refusal, r.refusal);
    } else {
      Row unmarked = r;
      unmarked.marked = false;
      Verdict window = JudgeRequest(r.method, headersOf(unmarked));
      EXPECT_EQ(v.Ours, window.Ours);
      EXPECT_EQ(v.Refusal, window.Refusal);
    }
  }
}

// What the handlers behind the verdict read: the shell's mark exactly when the request is not
// ours, whatever the page sent.
TEST_F(VerdictTest, TheMarkSaysTheVerdict) {
  struct Case {
    const char* what;
    Row row;
    const char* pageMark;  // what the page itself sent as the mark; nullptr: nothing
    Front front;
    bool marked;
  } cases[] = {
      {"our fetch", rowNamed("a fetch of our page"), nullptr, Front::Window, false},
      {"our fetch that sends a mark of its own", rowNamed("a fetch of our page"), "0",
       Front::Window, true},
      {"another site's picture", rowNamed("another site's frame's picture"), nullptr, Front::Window,
       true},
      {"another site's picture that sends an empty mark",
       rowNamed("another site's frame's picture"), "", Front::Window, true},
      {"curl before the origin tool", kProgram, nullptr, Front::OriginTool, false},
      {"a client's own mark before the origin tool", kProgram, "1", Front::OriginTool, false},
      {"another site's picture before the origin tool", rowNamed("another site's frame's picture"),
       nullptr, Front::OriginTool, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request req;
    req.Method = c.row.method;
    req.Header = headersOf(c.row);
    if (c.pageMark) req.Header.Set(kForeignInitiatorHeader, c.pageMark);
    MarkVerdict(req, c.front);
    const auto* marks = req.Header.Values(kForeignInitiatorHeader);
    if (c.marked) {
      ASSERT_TRUE(marks);
      EXPECT_EQ(*marks, std::vector<std::string>{"1"});
    } else {
      EXPECT_FALSE(marks && !marks->empty());
    }
  }
}

}  // namespace
}  // namespace vestrel::shell
