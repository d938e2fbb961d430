/*
 * Drives HTTPCache through its RoundTrip call, with a scripted server behind it, a clock that
 * moves only when a test moves it, and a folder of its own for the stored answers. A request goes
 * from the test to the cache and, if the cache does not answer it alone, on to FakeUpstream, which
 * records it and plays back an Answer; the response travels back through a ResponseSink that
 * copies it into a Got. Tests then compare two things: what the client received and how many
 * requests, with which fields, the server saw. A test sets the Serve script before its first
 * request. Threaded tests also hold requests inside that script, so that others pile up behind
 * them in a known state.
 */
#include "platform/http/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/url.h"

namespace vestrel::http {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Fixed start of the tests' clocks, so that ages and dates come out as exact values, whatever the
// machine's clock says.
const SysTime kStart = TimeFromUnix(1768046400);

// A folder of the test's own, removed at the end.
struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vestrel-cache-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error_code does not throw on a failed removal, which matters in a
    // destructor; the result is ignored on purpose.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// What the server does with one request.
struct Answer {
  int status = 200;  // 0: no answer at all (the server cannot be reached)
  Fields fields;
  std::vector<std::string> chunks;
  bool breakOff = false;  // the body stream fails after the chunks
};

// The server behind the cache, in process: answers by script and remembers every request.
class FakeUpstream final : public RoundTripper {
 public:
  // Must be set before a request gets here, since calling an empty std::function throws. It runs
  // without the lock held and, in the threaded tests, on several threads at once, so whatever it
  // changes there has to be atomic.
  std::function<Answer(const Request&)> Serve;
  // Runs between two body chunks, so a test can look at what the client has by then.
  std::function<void(size_t chunk)> BetweenChunks;

  // Plays one Answer in the order of a real exchange: head, chunks, then success or a break. The
  // request is recorded before Serve runs, so Count() already includes a request that is still
  // being answered.
  Result<void> RoundTrip(const Request& req, ResponseSink& sink, const RequestOptions&) override {
    {
      // The lock ends with this block. Were it held during Serve, a script that keeps one request
      // back would also block the recording of the others and any call to Count().
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    Answer a = Serve(req);
    // Fails before the sink hears anything, so the client's status stays 0 and its body empty.
    if (a.status == 0)
      return Fail(Error("connection refused", make_error_code(TransportFailure::NoResponse)));
    Response head;
    head.Status = a.status;
    for (const auto& [n, v] : a.fields) head.Header.Add(n, v);
    // Taken from the scripted field and not from the chunks, so a script can announce 10 bytes and
    // send 5. Without the field, ContentLength keeps its default.
    if (head.Header.Has("Content-Length"))
      head.ContentLength = std::stoll(std::string(head.Header.Get("Content-Length")));
    // A refusal by the sink ends the exchange as Stopped, which is a different code from BrokeOff
    // below: here the receiver gave up, there the sender did.
    if (auto r = sink.OnHead(head); !r)
      return Fail(Error("stopped", make_error_code(TransportFailure::Stopped)));
    for (size_t i = 0; i < a.chunks.size(); ++i) {
      // Gets the index of the chunk about to be sent, so four chunks give three calls, with 1, 2
      // and 3.
      if (i > 0 && BetweenChunks) BetweenChunks(i);
      if (auto r = sink.OnBody(a.chunks[i]); !r)
        return Fail(Error("stopped", make_error_code(TransportFailure::Stopped)));
    }
    // Comes after the loop, so the receiver has already been handed the chunks when it learns that
    // the body is incomplete.
    if (a.breakOff) return Fail(Error("broke off", make_error_code(TransportFailure::BrokeOff)));
    return {};
  }

  // Returns a copy made under the lock, so the caller can walk it while other requests arrive.
  // Pointers into it last only as long as that copy.
  std::vector<Request> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<Request> seen_;
};

// What a client ended up with. The defaults are what a test sees when no head ever arrived: not
// ok, status 0, empty body.
struct Got {
  bool ok = false;
  int status = 0;
  HeaderMap header;
  std::string body;
};

// Writes into a Got owned by the caller, which must outlive the sink. Because it fills the Got as
// pieces arrive, a test can look at a half-received body, and a failed exchange still shows what
// came through before the failure.
class Collect final : public ResponseSink {
 public:
  explicit Collect(Got& got) : got_(got) {}
  Result<void> OnHead(Response& head) override {
    got_.status = head.Status;
    got_.header = head.Header;
    return {};
  }
  Result<void> OnBody(std::string_view chunk) override {
    got_.body.append(chunk);
    return {};
  }

 private:
  Got& got_;
};

// The path is appended to a fixed host and may carry a query. The parse result is dereferenced
// without a check, so the path has to form a valid URL.
Request getRequest(const std::string& path, const Fields& fields = {}) {
  Request req;
  req.Method = "GET";
  req.Target = *ParseURL("https://service.test" + path);
  for (const auto& [n, v] : fields) req.Header.Add(n, v);
  return req;
}

// Members are destroyed in reverse order: the cache goes first, then this reference to the server,
// then the clock, and the folder last. Keep that order, as the cache works in the folder and reads
// the clock through a captured this.
class CacheTest : public ::testing::Test {
 protected:
  CacheTest() { open(); }

  // Puts a new cache on the same folder, server and clock. Called again in the middle of a test it
  // acts as a restart: only what was written to disk can carry over. The new cache is built before
  // the old one is released, so the two exist side by side for a moment.
  void open(uint64_t maxBytes = uint64_t{256} << 20, uint64_t maxEntry = uint64_t{32} << 20) {
    HTTPCacheOptions o;
    o.Dir = dir.path.string();
    o.MaxBytes = maxBytes;
    o.MaxEntryBytes = maxEntry;
    // Reads the member at call time, so advance() takes effect on a cache that is already open.
    o.Now = [this] { return now; };
    cache = std::make_unique<HTTPCache>(std::move(o), upstream);
  }

  Got get(const std::string& path, const Fields& fields = {}) {
    Request req = getRequest(path, fields);
    return send(req);
  }
  // Goes through the cache, not straight to the server. The Got comes back on failure too, with ok
  // false and whatever had arrived.
  Got send(const Request& req) {
    Got got;
    Collect sink(got);
    got.ok = cache->RoundTrip(req, sink).has_value();
    return got;
  }
  void advance(int64_t s) { now = AddSeconds(now, s); }
  // First value of a field in the request recorded last. The two bracketed markers keep "the
  // server saw nothing" apart from "the request lacked this field", so a test for absence cannot
  // pass because no request was made.
  std::string lastField(std::string_view name) {
    auto seen = upstream->Seen();
    if (seen.empty()) return "<no request>";
    const auto* v = seen.back().Header.Values(name);
    return v ? v->front() : "<absent>";
  }

  TempDir dir;
  SysTime now = kStart;
  std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
  std::unique_ptr<HTTPCache> cache;
};

// The script reads the clock while answering, so Date is the time of the fetch, and 30 seconds
// later the cached copy must report an Age of 30.
TEST_F(CacheTest, FreshAnswerIsServedWithoutTheNetworkWithItsAge) {
  upstream->Serve = [&](const Request&) {
    return Answer{200,
                  {{"Cache-Control", "max-age=100"},
                   {"Date", FormatHTTPDate(now)},
                   {"Content-Type", "text/css"}},
                  {"body ", "{}"}};
  };
  Got first = get("/app.css");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.body, "body {}");
  EXPECT_FALSE(first.header.Has("Age"));  // a network answer goes on as it came

  advance(30);
  Got second = get("/app.css");
  EXPECT_EQ(upstream->Count(), 1u);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "body {}");
  EXPECT_EQ(second.header.Get("Age"), "30");
  // The server sent no Content-Length, so this number comes from the stored body: chunks of 5 and
  // 2 bytes make 7.
  EXPECT_EQ(second.header.Get("Content-Length"), "7");
  EXPECT_EQ(second.header.Get("Content-Type"), "text/css");

  // Another query is another URL.
  get("/app.css?v=2");
  EXPECT_EQ(upstream->Count(), 2u);

  advance(71);  // age 101: stale, and without validators it can only be fetched again
  get("/app.css");
  EXPECT_EQ(upstream->Count(), 3u);
  EXPECT_EQ(lastField("If-None-Match"), "<absent>");
}

// A long run's log shows what the cache holds, without a line per request.
TEST_F(CacheTest, TellsWhatItHoldsAtMostOncePerPeriod) {
  // Guards lines, because the Log callback may be called from a thread other than the test's.
  std::mutex mu;
  std::vector<std::string> lines;
  HTTPCacheOptions o;
  o.Dir = dir.path.string();
  o.Now = [this] { return now; };
  // Far longer than the test runs, so three requests for two URLs may produce one line at most.
  o.ReportEvery = std::chrono::hours(1);
  o.Log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    // Keeps only the lines that begin with this prefix; other log messages do not disturb the
    // count.
    if (line.starts_with("cache: ")) lines.emplace_back(line);
  };
  cache = std::make_unique<HTTPCache>(std::move(o), upstream);
  upstream->Serve = [&](const Request&) {
    return Answer{200, {{"Cache-Control", "max-age=100"}}, {std::string(4096, 'x')}};
  };
  for (const char* path : {"/a.css", "/a.css", "/b.css"}) EXPECT_TRUE(get(path).ok);
  std::lock_guard lock(mu);
  // Each body has 4096 bytes, so 0 KB means that the one line was written before the first body
  // counted.
  EXPECT_EQ(lines, std::vector<std::string>{"cache: 0 KB on disk"});
}

// The first answer lives for 10 seconds and is asked for again after 20. The cache then sends both
// stored validators, gets a 304 without a body, and must build a full 200 for the client from the
// stored body and the merged header.
TEST_F(CacheTest, StaleAnswerIsRevalidatedAndA304UpdatesTheStoredHeaders) {
  const std::string lastModified = FormatHTTPDate(AddSeconds(kStart, -86400));
  int version = 1;
  upstream->Serve = [&](const Request& r) -> Answer {
    // Gives the 304 only for the exact stored tag; a plain request falls through to the full
    // answer, which carries no X-Checked. That field therefore shows where a header came from.
    if (r.Header.Get("If-None-Match") == "\"v1\"" && version == 1)
      return {304,
              {{"Cache-Control", "max-age=1000"},
               {"X-Checked", "yes"},
               {"ETag", "\"v1\""},
               {"Set-Cookie", "seen=1"}},
              {}};
    return {200,
            {{"Cache-Control", "max-age=10"},
             {"ETag", "\"v" + std::to_string(version) + "\""},
             {"Last-Modified", lastModified},
             {"Content-Length", "5"}},
            {"hello"}};
  };
  get("/page");
  advance(20);
  Got revalidated = get("/page");
  ASSERT_EQ(upstream->Count(), 2u);
  EXPECT_EQ(lastField("If-None-Match"), "\"v1\"");
  EXPECT_EQ(lastField("If-Modified-Since"), lastModified);
  EXPECT_EQ(revalidated.status, 200);
  EXPECT_EQ(revalidated.body, "hello");
  EXPECT_EQ(revalidated.header.Get("X-Checked"), "yes");
  // The 304 had no Content-Length, so the stored value must survive the merge.
  EXPECT_EQ(revalidated.header.Get("Content-Length"), "5");
  // The confirmation makes the answer new again: Age counts from the 304, not from the fetch 20
  // seconds earlier.
  EXPECT_EQ(revalidated.header.Get("Age"), "0");
  // The 304's cookie reaches the client (the jar) but is not kept.
  EXPECT_EQ(revalidated.header.Get("Set-Cookie"), "seen=1");

  // The updated lifetime counts, also after a restart.
  advance(500);
  // By now 500 seconds have passed since the 304: far beyond the first max-age of 10 but within
  // the new 1000. A count that stays at 2 after reopening shows that the merged header, not only
  // the body, reached the disk.
  open();
  Got later = get("/page");
  EXPECT_EQ(upstream->Count(), 2u);
  EXPECT_EQ(later.body, "hello");
  EXPECT_EQ(later.header.Get("X-Checked"), "yes");
  EXPECT_FALSE(later.header.Has("Set-Cookie"));
}

// Runs the same three steps for each case: store version v1, let it go stale and revalidate it
// with the case's answer, then let the result go stale and ask once more. The third request shows
// what the cache had kept, because its If-None-Match names the stored version or is absent.
TEST_F(CacheTest, WhatARevalidationAnswerDoes) {
  struct Case {
    const char* name;
    Answer answer;  // the server's answer to the conditional request
    bool ok;        // the exchange succeeds for the client
    int status;     // what the client gets
    std::string body;
    size_t requests;        // requests the server saw for the revalidation
    const char* afterward;  // the next request (stale again) carries If-None-Match of ...
  };
  const std::vector<Case> cases = {
      {"304 confirms", {304, {{"ETag", "\"v1\""}}, {}}, true, 200, "old", 1, "\"v1\""},
      {"304 for another version: asked again plainly",
       {304, {{"ETag", "\"v9\""}}, {}},
       true,
       200,
       "new",
       2,
       "\"v2\""},
      {"a new version replaces the stored one",
       {200, {{"ETag", "\"v2\""}, {"Cache-Control", "max-age=10"}}, {"new"}},
       true,
       200,
       "new",
       1,
       "\"v2\""},
      {"a final answer that may not be kept removes it",
       {404, {{"Cache-Control", "no-store"}}, {"gone"}},
       true,
       404,
       "gone",
       1,
       "<absent>"},
      {"a server error passes on and the stored answer stays",
       {503, {{"Retry-After", "5"}}, {"busy"}},
       true,
       503,
       "busy",
       1,
       "\"v1\""},
      {"no answer at all is a failure, never a stale answer",
       {0, {}, {}},
       false,
       0,
       "",
       1,
       "\"v1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, clock, server and cache are new for each case, so nothing stored by one case can
    // change the next.
    TempDir caseDir;
    SysTime clock = kStart;
    auto up = std::make_shared<FakeUpstream>();
    HTTPCacheOptions o;
    o.Dir = caseDir.path.string();
    o.Now = [&] { return clock; };
    HTTPCache own(std::move(o), up);
    auto fetch = [&](Got& got) {
      Collect sink(got);
      Request req = getRequest("/x");
      got.ok = own.RoundTrip(req, sink).has_value();
    };

    int phase = 0;
    up->Serve = [&](const Request& r) -> Answer {
      if (phase == 0) return {200, {{"ETag", "\"v1\""}, {"Cache-Control", "max-age=10"}}, {"old"}};
      // Only the conditional request gets the case's answer. In the v9 case the cache sends
      // If-None-Match, receives a 304 for a version it does not have, and asks again plainly; that
      // second request falls through to the v2 answer below, hence 2 requests and the body "new".
      if (phase == 1 && r.Header.Has("If-None-Match")) return c.answer;
      return {200, {{"ETag", "\"v2\""}, {"Cache-Control", "max-age=10"}}, {"new"}};
    };
    Got first;
    fetch(first);
    // One second past the max-age of 10, so the stored answer is stale and has to be confirmed.
    clock = AddSeconds(clock, 11);
    phase = 1;
    Got got;
    fetch(got);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
    // The 1 is the request that filled the cache in phase 0.
    EXPECT_EQ(up->Count(), 1 + c.requests);

    // Another 11 seconds make even an answer stored or confirmed in phase 1 stale, so the next
    // fetch must reach the server and show its validators.
    clock = AddSeconds(clock, 11);
    phase = 2;
    Got next;
    fetch(next);
    // Kept in a variable because inm points into this copy.
    const auto seen = up->Seen();
    const auto* inm = seen.back().Header.Values("If-None-Match");
    EXPECT_EQ(inm ? inm->front() : "<absent>", c.afterward);
  }
}

// The clock stands still during the table, so the page has its full 600 seconds left in each case,
// and any request the server sees is due to the request's own fields and not to age.
TEST_F(CacheTest, ReloadsAndRequestDirectives) {
  upstream->Serve = [&](const Request& r) -> Answer {
    if (r.Target.Path == "/immutable.js")
      return {200, {{"Cache-Control", "max-age=31536000, immutable"}, {"ETag", "\"i\""}}, {"js"}};
    // An empty 304 confirms the stored copy without changing its fields, so the page stays usable
    // for the next case.
    if (r.Header.Has("If-None-Match")) return {304, {}, {}};
    return {200, {{"Cache-Control", "max-age=600"}, {"ETag", "\"p\""}}, {"page"}};
  };
  get("/page");
  get("/immutable.js");
  ASSERT_EQ(upstream->Count(), 2u);
  struct Case {
    const char* name;
    const char* path;
    Fields fields;
    bool asksServer;
  };
  const std::vector<Case> cases = {
      {"plain request for a fresh answer", "/page", {}, false},
      {"reload", "/page", {{"Cache-Control", "max-age=0"}}, true},
      {"forced reload", "/page", {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}}, true},
      {"old client's Pragma", "/page", {{"Pragma", "no-cache"}}, true},
      {"reload of an immutable answer", "/immutable.js", {{"Cache-Control", "max-age=0"}}, false},
      {"forced reload of an immutable answer",
       "/immutable.js",
       {{"Cache-Control", "no-cache"}},
       true},
      {"min-fresh beyond what is left", "/page", {{"Cache-Control", "min-fresh=700"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = upstream->Count();
    Got got = get(c.path, c.fields);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(upstream->Count() - before, c.asksServer ? 1u : 0u);
    if (c.asksServer) {
      // Even a forced reload should carry the stored tag, so that the server can reply with a 304
      // instead of sending the body again.
      EXPECT_NE(lastField("If-None-Match"), "<absent>");
    }
  }

  advance(700);  // the page is stale now
  // The page is 700 seconds old with a lifetime of 600, so it is stale by 100, which a max-stale
  // of 200 accepts.
  Got stale = get("/page", {{"Cache-Control", "max-stale=200"}});
  EXPECT_EQ(stale.body, "page");
  const size_t before = upstream->Count();
  Got onlyCached = get("/page", {{"Cache-Control", "only-if-cached"}});
  // The stored page is stale and this request forbids asking the server, so the cache itself
  // answers 504. The same happens below for a URL it has never stored.
  EXPECT_EQ(onlyCached.status, 504);
  Got missing = get("/never-seen", {{"Cache-Control", "only-if-cached"}});
  EXPECT_EQ(missing.status, 504);
  EXPECT_EQ(upstream->Count(), before);
}

TEST_F(CacheTest, NeverStoredAnswersAlwaysReachTheServer) {
  struct Case {
    const char* name;
    Fields request;
    Answer answer;
  };
  // These fields alone would let an answer be kept, so what a case adds to them, or to the
  // request, is the one reason for it not to be.
  const Fields keepable = {{"Cache-Control", "max-age=600"}, {"ETag", "\"e\""}};
  // Appends without replacing, so the no-store case sends two Cache-Control fields, one with
  // max-age=600 and one with no-store. The cache has to take both into account.
  auto plus = [](Fields a, Fields b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"sets a cookie", {}, {200, plus(keepable, {{"Set-Cookie", "sid=abc"}}), {"x"}}},
      {"no-store", {}, {200, plus(keepable, {{"Cache-Control", "no-store"}}), {"x"}}},
      {"Vary: *", {}, {200, plus(keepable, {{"Vary", "*"}}), {"x"}}},
      {"request with Authorization", {{"Authorization", "Bearer t"}}, {200, keepable, {"x"}}},
      {"request no-store", {{"Cache-Control", "no-store"}}, {200, keepable, {"x"}}},
      {"partial content", {}, {206, plus(keepable, {{"Content-Range", "bytes 0-0/9"}}), {"x"}}},
      {"a range request", {{"Range", "bytes=0-0"}}, {200, keepable, {"x"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path per case keeps the cases apart; a stored answer could otherwise be served to a later
    // one.
    const std::string path = "/never/" + std::to_string(n++);
    upstream->Serve = [&](const Request&) { return c.answer; };
    const size_t before = upstream->Count();
    Got a = get(path, c.request);
    Got b = get(path, c.request);
    EXPECT_EQ(a.body, "x");
    EXPECT_EQ(b.body, "x");
    // Asking twice is the test: had the first answer been kept, the second request would not have
    // reached the server.
    EXPECT_EQ(upstream->Count() - before, 2u);
    // A request that passes through goes as it came: no validators added.
    EXPECT_EQ(lastField("If-None-Match"), "<absent>");
  }
  EXPECT_EQ(cache->Store().Count(), 0u);
}

// The web view checks its own copies (a reload sends If-None-Match with max-age=0 for each).
TEST_F(CacheTest, TheWebViewsOwnConditionsAreJudgedByAFreshAnswerElseByTheServer) {
  const std::string modified = FormatHTTPDate(AddSeconds(kStart, -3600));
  upstream->Serve = [&](const Request& r) -> Answer {
    // Any condition that reaches the server gets a 304 with the tag "mine", which neither stored
    // answer has, so a condition judged by the cache can be told from one passed on.
    if (r.Header.Has("If-None-Match") || r.Header.Has("If-Modified-Since"))
      return {304, {{"ETag", "\"mine\""}}, {}};
    if (r.Target.Path == "/comma")
      return {200, {{"Cache-Control", "max-age=600"}, {"ETag", "\"a,b\""}}, {"c"}};
    return {200,
            {{"Cache-Control", "max-age=600, immutable"},
             {"ETag", "W/\"e\""},
             {"Last-Modified", modified},
             {"Content-Type", "text/css"}},
            {"x"}};
  };
  get("/c");
  get("/comma");
  ASSERT_EQ(upstream->Count(), 2u);
  advance(60);

  struct Case {
    const char* name;
    const char* path;
    Fields fields;
    int wantStatus;  // 304: the copy is current; 200: the stored answer instead
    bool wantServer;
  };
  // The stored Last-Modified is 3600 seconds before the start. A copy dated 60 seconds before the
  // start is newer than that and still current; one dated 7200 seconds before it is older and gets
  // the full answer.
  const std::string later = FormatHTTPDate(AddSeconds(kStart, -60));
  const std::string earlier = FormatHTTPDate(AddSeconds(kStart, -7200));
  const Case cases[] = {
      {"same tag", "/c", {{"If-None-Match", "W/\"e\""}}, 304, false},
      {"compared weakly", "/c", {{"If-None-Match", "\"e\""}}, 304, false},
      {"one of a list", "/c", {{"If-None-Match", "\"z\", W/\"e\""}}, 304, false},
      {"any", "/c", {{"If-None-Match", "*"}}, 304, false},
      {"another tag gets the stored answer", "/c", {{"If-None-Match", "\"z\""}}, 200, false},
      {"a plain reload leaves an immutable answer alone",
       "/c",
       {{"If-None-Match", "W/\"e\""}, {"Cache-Control", "max-age=0"}},
       304,
       false},
      {"not modified since", "/c", {{"If-Modified-Since", later}}, 304, false},
      {"modified since", "/c", {{"If-Modified-Since", earlier}}, 200, false},
      {"If-None-Match decides over the date",
       "/c",
       {{"If-None-Match", "\"z\""}, {"If-Modified-Since", later}},
       200,
       false},
      {"a tag that holds a comma", "/comma", {{"If-None-Match", "\"a,b\""}}, 304, false},
      {"its halves are other tags", "/comma", {{"If-None-Match", "\"a\", \"b\""}}, 200, false},
      {"a forced reload asks the server",
       "/c",
       {{"If-None-Match", "\"mine\""}, {"Cache-Control", "no-cache"}},
       304,
       true},
      {"nothing stored: the server", "/other", {{"If-None-Match", "\"mine\""}}, 304, true},
      {"other conditions: the server", "/c", {{"If-Match", "\"mine\""}}, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = upstream->Count();
    Got got = get(c.path, c.fields);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.status, c.wantStatus);
    EXPECT_EQ(upstream->Count() - before, c.wantServer ? 1u : 0u);
    if (c.wantServer) {
      // It went as it came: the client's own conditions, nothing added.
      for (const auto& [n, v] : c.fields) {
        EXPECT_EQ(lastField(n), v) << n;
      }
      // A case with a single field leaves room to check that the cache did not slip in its stored
      // Last-Modified as a second condition.
      if (c.fields.size() == 1) {
        EXPECT_EQ(lastField("If-Modified-Since"), "<absent>");
      }
    } else if (c.wantStatus == 304) {
      // This 304 was made by the cache: no body, the stored tag in its stored weak form even if
      // the client sent the strong one, and the age of the stored answer. Content-Type describes a
      // body and is left out.
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(got.header.Get("ETag"), std::string(c.path) == "/c" ? "W/\"e\"" : "\"a,b\"");
      EXPECT_EQ(got.header.Get("Age"), "60");
      EXPECT_FALSE(got.header.Has("Content-Type"));
    } else {
      EXPECT_EQ(got.body, std::string(c.path) == "/c" ? "x" : "c");
    }
  }
}

// A reload asks for every use of one icon sheet with the same conditions at once.
TEST_F(CacheTest, IdenticalConditionsInFlightShareTheServersAnswer) {
  // Eight threads send the same condition for a URL that is not stored. The first to arrive is
  // held in Serve until the cache reports the other seven as waiting, so they surely overlap
  // whatever the scheduler does.
  std::atomic<int> arrived{0};
  std::atomic<bool> allWaiting{false};
  bool setCookie = false;
  upstream->Serve = [&](const Request&) -> Answer {
    // The post-increment returns 0 to exactly one request per round, which becomes the one held
    // back. Later arrivals pass straight through, as they must when a 304 with a cookie sends the
    // seven on their own way.
    if (arrived++ == 0) {
      // Gives up after 10000 waits of a millisecond, so if the others never queue up, the test
      // fails instead of hanging.
      for (int i = 0; i < 10000 && !allWaiting; ++i) {
        if (cache->RequestsWaiting() == 7) allWaiting = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(allWaiting);
    }
    Answer a{304, {{"ETag", "\"s\""}}, {}};
    if (setCookie) a.fields.emplace_back("Set-Cookie", "seen=1");
    return a;
  };
  for (bool cookie : {false, true}) {
    SCOPED_TRACE(cookie ? "a 304 that sets a cookie is not shared" : "shared");
    // A plain bool is enough: it is written before the round's threads start, and the previous
    // round's were joined.
    setCookie = cookie;
    arrived = 0;
    allWaiting = false;
    const size_t before = upstream->Count();
    std::vector<Got> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        Request req = getRequest("/icons.svg", {{"If-None-Match", "\"s\""}});
        Collect sink(got[i]);
        got[i].ok = cache->RoundTrip(req, sink).has_value();
      });
    }
    for (auto& t : threads) t.join();
    // Shared, one exchange serves eight clients. With a cookie, the held request and the seven
    // released ones make 8.
    EXPECT_EQ(upstream->Count() - before, cookie ? 8u : 1u);
    for (const Got& g : got) {
      EXPECT_TRUE(g.ok);
      EXPECT_EQ(g.status, 304);
      EXPECT_EQ(g.header.Get("ETag"), "\"s\"");
    }
  }
}

TEST_F(CacheTest, VaryMakesTheVariedFieldsPartOfTheKey) {
  // The body names the language it was made for, so a hit on the wrong variant shows up as wrong
  // text and not only as a wrong count.
  upstream->Serve = [&](const Request& r) -> Answer {
    return {200,
            {{"Cache-Control", "max-age=600"}, {"Vary", "Accept-Language"}},
            {"lang=" + std::string(r.Header.Get("Accept-Language"))}};
  };
  EXPECT_EQ(get("/v", {{"Accept-Language", "ru"}}).body, "lang=ru");
  EXPECT_EQ(get("/v", {{"Accept-Language", "ru"}}).body, "lang=ru");
  EXPECT_EQ(upstream->Count(), 1u);
  EXPECT_EQ(get("/v", {{"Accept-Language", "en"}}).body, "lang=en");
  EXPECT_EQ(upstream->Count(), 2u);
  EXPECT_EQ(get("/v").body, "lang=");  // absent is not the same as any value
  EXPECT_EQ(upstream->Count(), 3u);
  EXPECT_EQ(get("/v").body, "lang=");
  EXPECT_EQ(upstream->Count(), 3u);
}

TEST_F(CacheTest, PrivateAnswersBelongToTheSessionTheyWereFetchedWith) {
  // Names the session in the body by cutting the 4 characters of "sid=" off the cookie. "nobody"
  // stands for a request without one.
  upstream->Serve = [&](const Request& r) -> Answer {
    std::string cookie(r.Header.Get("Cookie"));
    std::string who = cookie.empty() ? "nobody" : cookie.substr(4);
    if (r.Target.Path == "/shared.css") return {200, {{"Cache-Control", "max-age=600"}}, {"css"}};
    // Confirms any tag without checking whose it is. If the cache sent Alice's tag on Bob's
    // request, this 304 would hand him her page, and the body check would catch it.
    if (!r.Header.Get("If-None-Match").empty()) return {304, {}, {}};
    return {200,
            {{"Cache-Control", "private, max-age=600"}, {"ETag", "\"" + who + "\""}},
            {"page of " + who}};
  };
  const Fields alice = {{"Cookie", "sid=alice"}};
  const Fields bob = {{"Cookie", "sid=bob"}};
  EXPECT_EQ(get("/me", alice).body, "page of alice");
  EXPECT_EQ(get("/shared.css", alice).body, "css");
  ASSERT_EQ(upstream->Count(), 2u);

  // The same person again: from the cache, also after a restart.
  open();
  EXPECT_EQ(get("/me", alice).body, "page of alice");
  EXPECT_EQ(upstream->Count(), 2u);

  // Someone else on the same computer: the private page is never theirs, nor are its
  // validators sent on their behalf; a shared answer is.
  EXPECT_EQ(get("/me", bob).body, "page of bob");
  EXPECT_EQ(upstream->Count(), 3u);
  EXPECT_EQ(lastField("If-None-Match"), "<absent>");
  EXPECT_EQ(get("/shared.css", bob).body, "css");
  EXPECT_EQ(upstream->Count(), 3u);
  // Signed out: no cookie at all is another session too.
  EXPECT_EQ(get("/me").body, "page of nobody");
  EXPECT_EQ(upstream->Count(), 4u);
  // Both sessions keep their own entry.
  EXPECT_EQ(get("/me", alice).body, "page of alice");
  EXPECT_EQ(get("/me", bob).body, "page of bob");
  // Three sessions asked for /me and the style sheet was fetched once: 4 requests, none of them
  // repeated.
  EXPECT_EQ(upstream->Count(), 4u);

  // Nothing of the cookie itself is written to disk.
  for (const auto& f : fs::directory_iterator(dir.path)) {
    // Reads the raw bytes of each stored file. The bodies do contain "alice", so the search is for
    // the whole cookie "sid=alice" and for the field's name.
    std::string content;
    FILE* in = std::fopen(f.path().c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) content.append(buf, n);
    std::fclose(in);
    EXPECT_EQ(content.find("sid=alice"), std::string::npos);
    EXPECT_EQ(content.find("Cookie"), std::string::npos);
  }
}

// Answers that are one user's without saying so plainly: a private body confirmed by a 304
// that names no privacy, and a page with only Last-Modified fetched with cookies. Neither
// may reach another account or a signed-out user without the server being asked; an
// asset the server states fresh for everyone stays shared.
TEST_F(CacheTest, AnswersFetchedForOneSessionStayThatSessions) {
  const std::string lastModified = "Mon, 01 Dec 2025 00:00:00 GMT";
  upstream->Serve = [&](const Request& r) -> Answer {
    std::string cookie(r.Header.Get("Cookie"));
    std::string who = cookie.empty() ? "nobody" : cookie.substr(4);
    const std::string& p = r.Target.Path;
    // With max-age=0 the script is stale at once, so Alice's second request revalidates it. The
    // 304 then grants 600 seconds without repeating "private"; the privacy must be remembered from
    // the first answer.
    if (p == "/me.js") {
      if (!r.Header.Get("If-None-Match").empty())
        return {304, {{"Cache-Control", "max-age=600"}}, {}};
      return {200, {{"Cache-Control", "private, max-age=0"}, {"ETag", "\"v1\""}}, {"me: " + who}};
    }
    // States no lifetime at all, only a modification date, so any reuse rests on the cache's own
    // estimate. Alice gets it again below without a new request.
    if (p == "/page") return {200, {{"Last-Modified", lastModified}}, {"page of " + who}};
    if (p == "/app.js") return {200, {{"Cache-Control", "max-age=600"}}, {"app"}};
    if (p == "/logo.png")
      return {200, {{"Cache-Control", "public, max-age=600, immutable"}}, {"logo"}};
    return {404, {}, {}};
  };
  const Fields alice = {{"Cookie", "sid=alice"}};
  const Fields bob = {{"Cookie", "sid=bob"}};
  for (const char* p : {"/me.js", "/page", "/app.js", "/logo.png"}) get(p, alice);
  // Alice's stale private script is confirmed by a 304 that says only max-age.
  EXPECT_EQ(get("/me.js", alice).body, "me: alice");
  // Four first fetches and one revalidation of the script.
  ASSERT_EQ(upstream->Count(), 5u);
  EXPECT_EQ(get("/me.js", alice).body, "me: alice");  // fresh for her now
  EXPECT_EQ(get("/page", alice).body, "page of alice");
  EXPECT_EQ(upstream->Count(), 5u);

  struct Case {
    const char* name;
    const char* path;
    Fields who;
    std::string body;
    bool asked;  // whether the server had to be asked
  };
  const std::vector<Case> cases = {
      {"the 304 did not share Alice's script with Bob", "/me.js", bob, "me: bob", true},
      {"nor with a signed-out user", "/me.js", {}, "me: nobody", true},
      {"a heuristic page is not Bob's", "/page", bob, "page of bob", true},
      {"nor a signed-out user's", "/page", {}, "page of nobody", true},
      {"a script fresh for everyone stays shared", "/app.js", bob, "app", false},
      {"an immutable picture stays shared", "/logo.png", {}, "logo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = upstream->Count();
    EXPECT_EQ(get(c.path, c.who).body, c.body);
    // Compares only whether the server was asked, not how often; the body check shows whose answer
    // came back.
    EXPECT_EQ(upstream->Count() > before, c.asked);
  }
}

// The number in a body tells which version of the data it was built from: a kept copy says v1, one
// fetched after the POST says v2.
TEST_F(CacheTest, ChangesThroughTheServiceInvalidateWhatWasKept) {
  int version = 1;
  upstream->Serve = [&](const Request& r) -> Answer {
    if (r.Method == "POST") {
      ++version;
      return {303, {{"Location", "/list"}}, {}};
    }
    return {
        200, {{"Cache-Control", "max-age=600"}}, {r.Target.Path + " v" + std::to_string(version)}};
  };
  get("/item");
  get("/list");
  ASSERT_EQ(upstream->Count(), 2u);
  Request post = getRequest("/item");
  post.Method = "POST";
  // The 303 points to /list, so the change must drop two stored answers: the URL posted to and the
  // one named in Location. Two fills, the POST and two new fetches make the 5 requests counted
  // below.
  EXPECT_EQ(send(post).status, 303);
  EXPECT_EQ(get("/item").body, "/item v2");
  EXPECT_EQ(get("/list").body, "/list v2");
  EXPECT_EQ(upstream->Count(), 5u);

  // A failed change leaves what was kept alone.
  upstream->Serve = [&](const Request& r) -> Answer {
    // After the DELETE fails, a fetch would bring the body "unexpected", so still seeing "/item
    // v2" shows that the stored copy was used.
    if (r.Method == "DELETE") return {500, {}, {}};
    return {200, {{"Cache-Control", "max-age=600"}}, {"unexpected"}};
  };
  Request del = getRequest("/item");
  del.Method = "DELETE";
  send(del);
  EXPECT_EQ(get("/item").body, "/item v2");
}

TEST_F(CacheTest, ALargeAnswerStreamsWhileItIsStored) {
  const std::string piece(64 * 1024, 'a');
  upstream->Serve = [&](const Request&) {
    return Answer{
        200,
        {{"Cache-Control", "max-age=600"}, {"Content-Length", std::to_string(4 * piece.size())}},
        {piece, piece, piece, piece}};
  };
  Got got;
  std::vector<size_t> seenByClient;
  // Notes how much the client holds just before each further piece is sent. A cache that stored
  // the whole body before passing it on would give zeros here.
  upstream->BetweenChunks = [&](size_t) { seenByClient.push_back(got.body.size()); };
  Collect sink(got);
  Request req = getRequest("/big");
  ASSERT_TRUE(cache->RoundTrip(req, sink));
  upstream->BetweenChunks = nullptr;
  // Each piece reached the client before the server sent the next.
  EXPECT_EQ(seenByClient, (std::vector<size_t>{piece.size(), 2 * piece.size(), 3 * piece.size()}));
  EXPECT_EQ(get("/big").body.size(), 4 * piece.size());
  EXPECT_EQ(upstream->Count(), 1u);
}

TEST_F(CacheTest, AnswersPastTheEntryCapOrCutShortPassButAreNotKept) {
  // Caps a single entry at 1000 bytes while leaving the whole cache far more room, so only the
  // entry cap can be what stops storing.
  open(uint64_t{1} << 20, 1000);
  upstream->Serve = [&](const Request& r) -> Answer {
    if (r.Target.Path == "/big")
      return {
          // There is no Content-Length to warn the cache: 600 bytes fit, and only the second piece
          // brings the total to 1200. It has to give up storing in the middle and still pass on
          // the rest.
          200, {{"Cache-Control", "max-age=600"}}, {std::string(600, 'x'), std::string(600, 'y')}};
    if (r.Target.Path == "/short")
      return {200, {{"Cache-Control", "max-age=600"}, {"Content-Length", "10"}}, {"12345"}};
    // The last value sets breakOff: the client gets "part" and then a failure.
    return {200, {{"Cache-Control", "max-age=600"}}, {"part"}, true};
  };
  Got big = get("/big");
  EXPECT_EQ(big.body.size(), 1200u);  // the client gets it all
  get("/big");
  EXPECT_EQ(upstream->Count(), 2u);

  Got broken = get("/broken");
  EXPECT_FALSE(broken.ok);
  get("/broken");
  EXPECT_EQ(upstream->Count(), 4u);

  get("/short");  // fewer bytes than its Content-Length
  get("/short");
  // The exchange with 5 of 10 announced bytes ends without an error from the server, so only
  // comparing the length can show that the body is incomplete. Two requests for each of three
  // paths make 6.
  EXPECT_EQ(upstream->Count(), 6u);
  EXPECT_EQ(cache->Store().Count(), 0u);
}

TEST_F(CacheTest, AClientThatGoesAwayLeavesNothingBehind) {
  upstream->Serve = [&](const Request&) {
    return Answer{200, {{"Cache-Control", "max-age=600"}}, {"one", "two"}};
  };
  // Accepts the head and refuses the first piece of the body, so the client leaves after storing
  // may have begun. The refusal travels through the cache to the server, which ends the exchange
  // as Stopped, and that code must come back out.
  class Leaves final : public ResponseSink {
   public:
    Result<void> OnHead(Response&) override { return {}; }
    Result<void> OnBody(std::string_view) override { return Fail(Error("client left")); }
  } leaves;
  Request req = getRequest("/left");
  auto r = cache->RoundTrip(req, leaves);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(make_error_code(TransportFailure::Stopped)));
  EXPECT_EQ(cache->Store().Count(), 0u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path)) ++files;
  // The folder itself must be empty as well, since a partly written file need not show up in the
  // store's count.
  EXPECT_EQ(files, 0u);
}

TEST_F(CacheTest, ManyThreadsFillAndReadAtOnce) {
  std::atomic<int> served{0};
  upstream->Serve = [&](const Request& r) -> Answer {
    ++served;
    if (r.Header.Has("If-None-Match")) return {304, {}, {}};
    // The body depends on the path: "/p4" gives 2300 times the character 4. Mixed or truncated
    // bodies from concurrent writes would not match what the reader computes.
    const std::string body(2000 + r.Target.Path.size() * 100, r.Target.Path.back());
    return {200, {{"Cache-Control", "max-age=0"}, {"ETag", "\"" + r.Target.Path + "\""}}, {body}};
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Starting each thread one path further on makes them meet on the same seven URLs in
        // different states.
        const std::string path = "/p" + std::to_string((i + t) % 7);
        Request req = getRequest(path);
        Got got;
        Collect sink(got);
        // Failures are counted in an atomic and checked once after the join.
        if (!cache->RoundTrip(req, sink) ||
            got.body != std::string(2000 + path.size() * 100, path.back()))
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // max-age=0: every request asks, most of them conditionally, unless an identical one
  // was on its way at the same moment and answered it.
  EXPECT_GE(served, 7);
  EXPECT_LE(served, 360);
  EXPECT_EQ(cache->Store().Count(), 7u);
}

// 24 uses of one icon sheet at once, as a page with 24 icons asks for it.
TEST_F(CacheTest, IdenticalRequestsInFlightGoToTheServerOnce) {
  constexpr int kRequests = 24;
  const std::string sheet(5000, 's');
  struct Case {
    const char* name;
    bool storedBefore;  // a copy is kept already and must be confirmed
    Answer answer;
    // A plain function pointer, which the lambdas below convert to because they capture nothing.
    Fields (*fieldsOf)(int i);
    int leaders;  // requests that go to the server while the others can wait for them
    size_t wantExchanges;
  };
  auto same = [](int) { return Fields{{"Accept", "image/svg+xml"}}; };
  // Even and odd threads get different cookies, so the 24 requests split into two sessions of 12.
  // Each session needs its own leader, which leaves 22 waiting.
  auto ownSession = [](int i) { return Fields{{"Cookie", "sid=" + std::to_string(i % 2)}}; };
  // May be stored but must be confirmed before each reuse, so a request that avoids the server can
  // only have shared an exchange in flight.
  const Fields noCache = {{"Cache-Control", "no-cache"}, {"ETag", "\"s1\""}};
  const Case cases[] = {
      {"fetched once for all",
       false,
       {200, noCache, {sheet.substr(0, 2000), sheet.substr(2000)}},
       same,
       1,
       1},
      {"confirmed once for all", true, {200, noCache, {sheet}}, same, 1, 1},
      {"an answer that is not kept lets each go itself",
       false,
       {200, {{"Cache-Control", "no-store"}}, {sheet}},
       same,
       1,
       kRequests},
      {"an answer that sets cookies lets each go itself",
       false,
       {200, {{"Cache-Control", "max-age=60"}, {"Set-Cookie", "a=b"}}, {sheet}},
       same,
       1,
       kRequests},
      {"a failed exchange lets each go itself",
       false,
       {200, noCache, {sheet.substr(0, 100)}, true},
       same,
       1,
       kRequests},
      {"private answers of two sessions are never shared",
       false,
       {200, {{"Cache-Control", "private, no-cache"}, {"ETag", "\"s1\""}}, {sheet}},
       ownSession,
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    HTTPCacheOptions o;
    o.Dir = own.path.string();
    o.Now = [this] { return now; };
    auto server = std::make_shared<FakeUpstream>();
    HTTPCache collapsing(std::move(o), server);
    // Fills the cache with a script that does not hold requests; the one below would wait here for
    // others that have not been started.
    if (c.storedBefore) {
      server->Serve = [&](const Request&) { return c.answer; };
      Request req = getRequest("/icons.svg", c.fieldsOf(0));
      Got got;
      Collect sink(got);
      ASSERT_TRUE(collapsing.RoundTrip(req, sink));
    }
    // Taken after the fill, so wantExchanges counts only the concurrent requests.
    const size_t before = server->Count();

    // The first requests to reach the server are held there until every other one waits
    // for them; the ones that go themselves afterwards pass straight through.
    std::atomic<int> arrived{0};
    std::atomic<bool> allWaiting{false};
    server->Serve = [&](const Request& r) -> Answer {
      // Holds as many requests as there are leaders, 1 or 2. Once the others are waiting the
      // leaders go on, and if their answer cannot be shared, the released ones arrive with higher
      // numbers and are not held.
      if (arrived++ < c.leaders) {
        const size_t others = kRequests - c.leaders;
        for (int i = 0; i < 10000 && !allWaiting; ++i) {
          if (collapsing.RequestsWaiting() == others) allWaiting = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(allWaiting);
      }
      // Reached when a stored copy is being confirmed; the body the clients then get is the stored
      // one.
      if (r.Header.Has("If-None-Match")) return {304, {{"ETag", "\"s1\""}}, {}};
      return c.answer;
    };
    // Sized before the threads start: each sink refers to its own element, and a growing vector
    // would move them.
    std::vector<Got> got(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      // i is captured by value, since the loop goes on changing it while the threads run.
      threads.emplace_back([&, i] {
        Request req = getRequest("/icons.svg", c.fieldsOf(i));
        Collect sink(got[i]);
        got[i].ok = collapsing.RoundTrip(req, sink).has_value();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(server->Count() - before, c.wantExchanges);
    // In the case that breaks off, the requests receive an incomplete body and fail, so only the
    // number of exchanges is checked there.
    if (!c.answer.breakOff) {
      for (int i = 0; i < kRequests; ++i) {
        EXPECT_TRUE(got[i].ok) << i;
        EXPECT_EQ(got[i].status, 200) << i;
        EXPECT_EQ(got[i].body, sheet) << i;
      }
    }
  }
}

}  // namespace
}  // namespace vestrel::http
