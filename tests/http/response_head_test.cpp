#include "platform/http/response_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace vestrel::http {
namespace {

TEST(ResponseHeadParserTest, ReadsHeads) {
  using Event = ResponseHeadParser::Event;
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int wantStatus;
    std::vector<std::pair<std::string, std::vector<std::string>>> wantFields;
    int64_t wantLength;
  };
  const Case cases[] = {
      {"HTTP/1.1 with reason",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "\r\n"},
       200,
       {{"Content-Length", {"5"}}},
       5},
      {"HTTP/1.0 without reason", {"HTTP/1.0 404\r\n", "\r\n"}, 404, {}, -1},
      {"HTTP/2 as the client library writes it",
       {"HTTP/2 200 \r\n", "content-type: text/plain\r\n", "\r\n"},
       200,
       {{"content-type", {"text/plain"}}},  // names as sent
       -1},
      {"repeated fields keep every value",
       {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "set-cookie: b=2\r\n", "\r\n"},
       200,
       {{"Set-Cookie", {"a=1", "b=2"}}},
       -1},
      {"folded line continues the value",
       {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", " \t two\r\n", "X-Next: 3\r\n", "\r\n"},
       200,
       {{"X-Long", {"one two"}}, {"X-Next", {"3"}}},
       -1},
      {"odd lines are dropped",
       {"HTTP/1.1 200 OK\r\n", "no colon here\r\n", "Bad Name: x\r\n", "X-Space : y\r\n",
        ": empty name\r\n", "X-Ok:  padded  \n", "\r\n"},
       200,
       {{"X-Ok", {"padded"}}},
       -1},
      {"disagreeing lengths are no length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 6\r\n", "\r\n"},
       200,
       {{"Content-Length", {"5", "6"}}},
       -1},
      {"no content on 204", {"HTTP/1.1 204 No Content\r\n", "\r\n"}, 204, {}, 0},
      {"CR and NUL inside a value become spaces, the field stays",
       {"HTTP/1.1 200 OK\r\n", "X-Cr: a\rX-Injected: 1\r\n", std::string("X-Nul: b\0c\r\n", 12),
        "\r\n"},
       200,
       {{"X-Cr", {"a X-Injected: 1"}}, {"X-Nul", {"b c"}}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadParser p;
    std::vector<Event> events;
    for (const auto& line : c.lines) events.push_back(p.Feed(line));
    EXPECT_EQ(events.back(), Event::Head);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event::Head), 1);
    EXPECT_EQ(p.Head().Status, c.wantStatus);
    EXPECT_EQ(p.Head().ContentLength, c.wantLength);
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    for (const auto& f : p.Head().Header) fields.emplace_back(f.name, f.values);
    EXPECT_EQ(fields, c.wantFields);
  }
}

// A length that cannot be trusted is told apart from no length at all: the transport
// must refuse such an answer rather than read its body to the close.
TEST(ResponseHeadParserTest, TellsABadLengthFromNone) {
  struct Case {
    std::vector<std::string> lengths;
    int64_t wantLength;
    bool wantBad;
  } cases[] = {
      {{}, -1, false},      {{"5"}, 5, false},      {{"5", "5"}, 5, false},
      {{"5, 5"}, 5, false}, {{"5", "6"}, -1, true}, {{"5, 6"}, -1, true},
      {{"-1"}, -1, true},   {{"0x10"}, -1, true},   {{"+5"}, -1, true},
  };
  for (const auto& c : cases) {
    ResponseHeadParser p;
    p.Feed("HTTP/1.1 200 OK\r\n");
    std::string label;
    for (const auto& l : c.lengths) {
      p.Feed("Content-Length: " + l + "\r\n");
      label += l + "|";
    }
    ASSERT_EQ(p.Feed("\r\n"), ResponseHeadParser::Event::Head) << label;
    EXPECT_EQ(p.Head().ContentLength, c.wantLength) << label;
    EXPECT_EQ(p.Head().BadLength, c.wantBad) << label;
  }
}

TEST(ResponseHeadParserTest, InterimHeadsRedirectsAndTrailers) {
  using Event = ResponseHeadParser::Event;
  ResponseHeadParser p;
  EXPECT_EQ(p.Feed("HTTP/1.1 100 Continue\r\n"), Event::None);
  EXPECT_EQ(p.Feed("\r\n"), Event::Interim);
  EXPECT_EQ(p.Feed("HTTP/1.1 103 Early Hints\r\n"), Event::None);
  EXPECT_EQ(p.Feed("Link: </a.css>\r\n"), Event::None);
  EXPECT_EQ(p.Feed("\r\n"), Event::Interim);
  EXPECT_EQ(p.Feed("HTTP/1.1 302 Found\r\n"), Event::None);
  EXPECT_EQ(p.Feed("Location: /b\r\n"), Event::None);
  EXPECT_EQ(p.Feed("\r\n"), Event::Head);
  // A followed redirect: the next head replaces the last.
  EXPECT_EQ(p.Feed("HTTP/1.1 200 OK\r\n"), Event::None);
  EXPECT_EQ(p.Feed("X-Final: 1\r\n"), Event::None);
  EXPECT_EQ(p.Feed("\r\n"), Event::Head);
  EXPECT_EQ(p.Head().Status, 200);
  EXPECT_FALSE(p.Head().Header.Has("Link"));
  EXPECT_FALSE(p.Head().Header.Has("Location"));
  // Lines after the final head are trailers.
  EXPECT_EQ(p.Feed("X-Sum: 1\r\n"), Event::None);
  EXPECT_EQ(p.Feed(" 2\r\n"), Event::None);
  // No blank line is fed after the trailers, so Finish is what tells the parser that " 2" was the
  // last continuation of X-Sum.
  p.Finish();
  EXPECT_EQ(p.Head().Trailer.Get("X-Sum"), "1 2");
  EXPECT_FALSE(p.Head().Header.Has("X-Sum"));

  ResponseHeadParser bad;
  EXPECT_EQ(bad.Feed("HTTP/1.1 OK\r\n"), Event::None);
  // The bad status line is reported only when the blank line closes the head, not when the line
  // itself is fed.
  EXPECT_EQ(bad.Feed("\r\n"), Event::Malformed);
}

}  // namespace
}  // namespace vestrel::http
