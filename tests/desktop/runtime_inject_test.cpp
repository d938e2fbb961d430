/*
 * Checks the middleware that puts the runtime script tags before the first closing head tag of a
 * page. A page is held back until it is complete, then sent in one write with a new
 * Content-Length; other answers pass straight through, write by write. The type decides which way
 * an answer goes or, when none is set, the first bytes written. Most tests run a small scripted
 * handler inside the middleware and read the recorder beneath it, whose list of events shows the
 * order in which things went out.
 */
#include "apps/desktop/runtime_inject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/html_insert.h"
#include "tests/support/recorder.h"

namespace vestrel::desktop {
namespace {

const std::string kTags(runtimeScriptTags);

// A scripted handler: sets a type (or none), then writes the chunks.
struct Script {
  // Only type and chunks are required. A status of 0 means that WriteHeader is never called, and
  // an empty string leaves the matching header field unset.
  Script(std::string t, std::vector<std::string> c, int st = 0, std::string length = "",
         std::string enc = "")
      : type(std::move(t)),
        chunks(std::move(c)),
        status(st),
        contentLength(std::move(length)),
        encoding(std::move(enc)) {}
  std::string type;
  std::vector<std::string> chunks;
  int status;
  std::string contentLength;
  std::string encoding;
};

// Returns the recorder after the handler has finished, when a held-back page has been sent as
// well. The recorder isn't flushable; tests about flushing make their own.
testing::Recorder run(const Script& s, const std::string& method = "GET") {
  testing::Recorder w(/*flushable=*/false);
  auto h = RuntimeInjectMiddleware([&](http::ResponseWriter& rw, http::Request&) {
    // Fields are set before the status and the writes, since a head that has already gone out
    // can't change any more.
    if (!s.type.empty()) rw.Header().Set("Content-Type", s.type);
    if (!s.contentLength.empty()) rw.Header().Set("Content-Length", s.contentLength);
    if (!s.encoding.empty()) rw.Header().Set("Content-Encoding", s.encoding);
    if (s.status) rw.WriteHeader(s.status);
    for (const auto& c : s.chunks) (void)rw.Write(c);
  });
  http::Request r;
  r.Method = method;
  h(w, r);
  return w;
}

TEST(RuntimeInject, Tags) {
  // The order matters: scripts without defer or async run in document order, so runtime.js comes
  // before ipc.js.
  EXPECT_EQ(kTags,
            "<script src=\"/__vestrel/runtime.js\"></script>"
            "<script src=\"/__vestrel/ipc.js\"></script>");
}

// Without a type, the first write alone decides. White space before the markup is skipped, but a
// first write that is empty or only white space makes the answer pass, even if a page follows in
// the second.
TEST(RuntimeInject, WhichBodiesGetTheScripts) {
  const std::string page = "<html><head><title>x</title></head><body>hi</body></html>";
  const std::string injected =
      "<html><head><title>x</title>" + kTags + "</head><body>hi</body></html>";
  struct Case {
    const char* name;
    Script script;
    std::string want;
    // Whether the answer is collected and sent as a whole. A page without a closing head tag is
    // held back too, although nothing gets inserted.
    bool heldBack;
  } cases[] = {
      {"html with charset", {"text/html; charset=utf-8", {page}}, injected, true},
      {"html in capitals", {"TEXT/HTML", {page}}, injected, true},
      {"split across writes",
       {"text/html", {"<html><head></he", "ad><body>"}},
       "<html><head>" + kTags + "</head><body>",
       true},
      {"xhtml passes", {"application/xhtml+xml", {page}}, page, false},
      {"plain text passes", {"text/plain", {page}}, page, false},
      {"leading space in type passes", {" text/html", {page}}, page, false},
      {"sniffed after white space", {"", {"\n\n  \r\t" + page}}, "\n\n  \r\t" + injected, true},
      {"byte order mark passes", {"", {"\xEF\xBB\xBF" + page}}, "\xEF\xBB\xBF" + page, false},
      {"empty first chunk passes", {"", {"", page}}, page, false},
      {"only white space passes", {"", {"  \n", page}}, "  \n" + page, false},
      {"head close in capitals",
       {"text/html", {"<HEAD></HEAD><body>"}},
       "<HEAD>" + kTags + "</HEAD><body>",
       true},
      {"mixed case", {"text/html", {"<head></hEaD>"}}, "<head>" + kTags + "</hEaD>", true},
      {"only the first of two", {"text/html", {"</head></head>"}}, kTags + "</head></head>", true},
      {"no head close", {"text/html", {"<p>hello"}}, "<p>hello", true},
      {"near miss", {"text/html", {"</head </heade> <//head>"}}, "</head </heade> <//head>", true},
  };
  for (const auto& c : cases) {
    auto w = run(c.script);
    EXPECT_EQ(w.body, c.want) << c.name;
    if (c.heldBack) {
      // However many chunks the handler wrote, one write comes out. "<html><head></he" and
      // "ad><body>" show why: the tag is found only once both parts are joined.
      EXPECT_EQ(w.writes.size(), 1u) << c.name;
      EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(c.want.size())) << c.name;
    } else {
      // The handler's writes come through one for one, an empty one included, and no length is
      // added.
      EXPECT_EQ(w.writes.size(), c.script.chunks.size()) << c.name;
      EXPECT_FALSE(w.sentHeader.Has("Content-Length")) << c.name;
    }
  }
}

TEST(RuntimeInject, HeldBackBodiesGetTheirOwnLength) {
  // The handler's Content-Length is replaced, whether or not anything was inserted.
  auto none = run({"text/html", {"<p>no head"}, 0, "999"});
  // "<p>no head" is 10 bytes, which replaces the handler's 999.
  EXPECT_EQ(none.sentHeader.Get("Content-Length"), "10");
  // Looks at the list of values, since a second one added beside the old would go unnoticed by
  // Get.
  EXPECT_EQ(*none.sentHeader.Values("Content-Length"), std::vector<std::string>{"10"});

  // A compressed body is searched as stored: no scripts, encoding kept, stored length.
  std::string gz("\x1f\x8b\x08\x00</head>-ish bytes", 21);
  auto zipped = run({"text/html", {gz}, 0, "", "gzip"});
  EXPECT_EQ(zipped.sentHeader.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.sentHeader.Get("Content-Length"), std::to_string(zipped.body.size()));
}

TEST(RuntimeInject, StatusAndBodylessAnswers) {
  struct Case {
    const char* name;
    Script script;
    const char* method;
    int want;
  } cases[] = {
      {"HEAD", {"text/html", {}, 200, "1234"}, "HEAD", 200},
      {"204", {"text/html", {}, 204}, "GET", 204},
      {"304", {"text/html", {}, 304}, "GET", 304},
      {"nothing at all", {"", {}}, "GET", 200},
  };
  // The middleware must not wait for a body that never comes: the status goes out when the handler
  // returns, and is 200 if none was set.
  for (const auto& c : cases) {
    auto w = run(c.script, c.method);
    EXPECT_EQ(w.status, c.want) << c.name;
    EXPECT_EQ(w.body, "") << c.name;
    // No length is made up for an answer without a body; the handler's own stays.
    EXPECT_EQ(std::string(w.sentHeader.Get("Content-Length")), c.script.contentLength) << c.name;
  }

  testing::Recorder w(false);
  // The handler takes the request by reference, so a temporary can't be passed directly. The
  // unique_ptr made for it lives until the end of the whole statement, and so through the call.
  RuntimeInjectMiddleware([](http::ResponseWriter& rw, http::Request&) {
    rw.WriteHeader(404);
    rw.WriteHeader(500);
    (void)rw.Write("<p>");
  })(w, *std::make_unique<http::Request>());
  // The first status counts, and the later 500 is ignored.
  EXPECT_EQ(w.status, 404);
}

// A flush before the first body write (the reverse proxy makes one as soon as an answer
// of unknown length starts) sends the head at once for anything but a page: a page, or
// an answer that may turn out to be one, waits for its first bytes so the scripts get in.
TEST(RuntimeInject, FlushBeforeTheFirstWrite) {
  struct Case {
    const char* name;
    const char* type;  // "" for none
    const char* body;
    std::vector<std::string> wantEvents;
    bool wantScripts;
  } cases[] = {
      {"a page keeps waiting", "text/html", "<head></head>", {"status", "write"}, true},
      {"so does an answer without a type", "", "\n<head></head>", {"status", "write"}, true},
      {"an event stream starts at once",
       "text/event-stream",
       "data: 1\n\n",
       {"status", "flush", "write"},
       false},
      {"so does chunked JSON", "application/json", "[1]", {"status", "flush", "write"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Flushable, unlike the recorder in run, so that a flush passed down shows up among the
    // events.
    testing::Recorder w(true);
    std::vector<std::string> eventsAfterFlush;
    RuntimeInjectMiddleware([&](http::ResponseWriter& rw, http::Request&) {
      if (*c.type) rw.Header().Set("Content-Type", c.type);
      (void)rw.Flush();
      // Copied inside the handler, right after the flush, because the final list can't tell what
      // had gone out by then and what came later.
      eventsAfterFlush = w.events;
      (void)rw.Write(c.body);
      rw.Header().Set("X-Late", "1");  // after a head that went out: never seen
    })(w, *std::make_unique<http::Request>());
    // For a page no "flush" appears at all: the early one is swallowed, and the page goes out as
    // one status and one write.
    EXPECT_THAT(w.events, ::testing::ElementsAreArray(c.wantEvents));
    if (c.wantScripts) {
      EXPECT_TRUE(eventsAfterFlush.empty()) << "the head went out before the page";
      EXPECT_THAT(w.body, ::testing::HasSubstr(kTags));
      EXPECT_TRUE(w.sentHeader.Has("X-Late"));  // held back with the page, so still set
    } else {
      EXPECT_THAT(eventsAfterFlush, ::testing::ElementsAre("status", "flush"));
      EXPECT_EQ(w.body, c.body);
      EXPECT_FALSE(w.sentHeader.Has("X-Late"));
    }
  }
}

TEST(RuntimeInject, PassthroughStreamsAndFlushes) {
  testing::Recorder w(true);
  RuntimeInjectMiddleware([&](http::ResponseWriter& rw, http::Request&) {
    rw.Header().Set("Content-Type", "text/event-stream");
    (void)rw.Write("data: 1\n\n");
    // Checked while the handler is still running; afterwards a held-back body would look the same.
    EXPECT_EQ(w.body, "data: 1\n\n");  // already with the writer underneath
    (void)rw.Flush();
    (void)rw.Write("data: 2\n\n");
  })(w, *std::make_unique<http::Request>());
  // The status goes out once, with the first write, and the flush keeps its place between the two
  // events.
  EXPECT_THAT(w.events, ::testing::ElementsAre("status", "write", "flush", "write"));
  EXPECT_FALSE(w.sentHeader.Has("Content-Length"));
}

TEST(RuntimeInject, AHeldBackPageThatBreaksOffIsNotSent) {
  testing::Recorder w(true);
  RuntimeInjectMiddleware([](http::ResponseWriter& rw, http::Request&) {
    rw.Header().Set("Content-Type", "text/html");
    (void)rw.Write("<head></head><body>half");
    rw.Abort();
  })(w, *std::make_unique<http::Request>());
  // With no replacement given, the abort goes on to the writer underneath, and the bytes collected
  // so far are dropped.
  EXPECT_TRUE(w.aborted);
  EXPECT_EQ(w.body, "");
}

// With a replacement, a page that broke off before any of it was sent gets that answer
// instead (with the scripts, like every page); an answer already on its way can only be
// broken off.
TEST(RuntimeInject, APageThatBreaksOffBeforeAnythingWasSentGetsTheReplacement) {
  const std::string replacement = "<html><head></head><body>нет связи</body></html>";
  // Writes a complete answer of its own, head and body, to the writer it is handed.
  BrokenPageAnswer brokenPage = [&](http::ResponseWriter& rw) {
    rw.Header().Set("Content-Type", "text/html; charset=utf-8");
    rw.Header().Set("Retry-After", "10");
    rw.WriteHeader(503);
    (void)rw.Write(replacement);
  };
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::string> chunks;  // written before the break-off
    bool wantReplaced;
  } cases[] = {
      {"held back after some bytes", "text/html", {"<html><head>", "<title>half"}, true},
      {"head only, nothing written yet", "text/html; charset=utf-8", {}, true},
      {"sniffed as a page", "", {"  <!doctype html><p>"}, true},
      {"a stream already on its way", "text/event-stream", {"data: 1\n\n"}, false},
      {"a file already on its way", "application/pdf", {"%PDF-1.7"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Recorder w(true);
    RuntimeInjectMiddleware(
        [&](http::ResponseWriter& rw, http::Request&) {
          if (*c.type) rw.Header().Set("Content-Type", c.type);
          // Marks the head of the first answer, so that any trace of it in the replacement can be
          // found.
          rw.Header().Set("X-From-Backend", "1");
          // This status is held back together with the page, which is why 503 can still take its
          // place.
          rw.WriteHeader(200);
          for (const auto& chunk : c.chunks) (void)rw.Write(chunk);
          rw.Abort();
        },
        brokenPage)(w, *std::make_unique<http::Request>());
    if (c.wantReplaced) {
      EXPECT_FALSE(w.aborted);
      EXPECT_EQ(w.status, 503);
      EXPECT_EQ(w.sentHeader.Get("Retry-After"), "10");
      EXPECT_FALSE(w.sentHeader.Has("X-From-Backend")) << "the broken answer's head leaked";
      // The replacement goes through the injection as well, and its length counts the added tags.
      EXPECT_EQ(w.body, injectScriptBeforeHeadClose(replacement, kTags));
      EXPECT_EQ(w.sentHeader.Get("Content-Length"), std::to_string(w.body.size()));
    } else {
      EXPECT_TRUE(w.aborted);
      EXPECT_EQ(w.status, 200);
      // Both cases that end here have a single chunk, so the last one is the whole body sent
      // before the break.
      EXPECT_EQ(w.body, c.chunks.back());
    }
  }
}

TEST(RuntimeInject, InjectCopiesIntoAnExactlySizedBody) {
  std::string body = "<head></head>";
  std::string out = injectScriptBeforeHeadClose(body, "<s>");
  EXPECT_EQ(out, "<head><s></head>");
  // Grows by exactly the 3 bytes of "<s>"; a body without a closing head tag comes back unchanged.
  EXPECT_EQ(out.size(), body.size() + 3);
  EXPECT_EQ(injectScriptBeforeHeadClose("nothing", "<s>"), "nothing");
  // The closing '>' is part of the match, and case is ignored.
  EXPECT_FALSE(containsHeadClose("</head"));
  EXPECT_TRUE(containsHeadClose("x</HeAd>"));
  // An empty type doesn't count as HTML here, so answers without one are judged by their first
  // bytes instead. Parameters after the type don't matter.
  EXPECT_FALSE(shell::IsHTML(""));
  EXPECT_TRUE(shell::IsHTML("text/html;charset=koi8-r"));
}

}  // namespace
}  // namespace vestrel::desktop
