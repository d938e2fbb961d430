/*
 * Pins the rules by which a private HTTP cache reads headers, judges age and freshness, and
 * decides what to store, serve, revalidate or merge. Most tests are tables: a row gives header
 * fields and numbers, a loop builds a HeaderMap from them and runs a policy function, and
 * SCOPED_TRACE names the row that failed. Times are arguments measured from one fixed instant, so
 * the expected numbers stay constant. Where freshness is judged, data flows in one direction:
 * parsed directives, lifetime and age go into Decide, which picks Serve or Revalidate.
 */
#include "platform/http/cache_policy.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vestrel::http {
namespace {

using std::chrono::seconds;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Add keeps a repeated name as a further value instead of replacing the first. The rows with two
// Cache-Control, Age or Vary lines depend on that.
HeaderMap headers(const Fields& fields) {
  HeaderMap h;
  for (const auto& [n, v] : fields) h.Add(n, v);
  return h;
}

// 2026-01-10T12:00:00Z
const SysTime kNow = TimeFromUnix(1768046400);
// Has to stay below kNow: globals of one file that are initialized at run time are set up in the
// order of their definitions.
const std::string kNowText = FormatHTTPDate(kNow);
// Negative offsets give earlier dates: dateAt(-3600) is 11:00:00 GMT on kNow's day. HTTP dates
// carry whole seconds, and so does kNow, so nothing is lost in the text.
std::string dateAt(int64_t offsetSeconds) {
  return FormatHTTPDate(AddSeconds(kNow, offsetSeconds));
}

TEST(CachePolicy, CacheControlDirectives) {
  struct Case {
    const char* name;
    Fields fields;
    CacheDirectives want;
  };
  // Starts from a default CacheDirectives and lets fill change only what the row is about. A
  // directive that also sets some other field therefore fails its row.
  auto d = [](auto&& fill) {
    CacheDirectives c;
    fill(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"max-age and immutable",
       {{"Cache-Control", "public, max-age=31536000, immutable"}},
       d([](auto& c) {
         c.Public = true;
         c.MaxAge = 31536000;
         c.Immutable = true;
       })},
      {"names in any case, spaces around",
       {{"cache-control", " No-Cache ,MUST-REVALIDATE "}},
       d([](auto& c) {
         c.NoCache = true;
         c.MustRevalidate = true;
       })},
      {"quoted value", {{"Cache-Control", "max-age=\"60\""}}, d([](auto& c) { c.MaxAge = 60; })},
      {"comma inside quotes does not split",
       {{"Cache-Control", "private=\"Set-Cookie, no-store\", max-age=5"}},
       d([](auto& c) {
         // The no-store here is inside the quoted argument of private, so NoStore stays false. A
         // plain split at commas would cut the quotes open and yield a stray no-store piece.
         c.Private = true;
         c.MaxAge = 5;
       })},
      {"first of two max-age wins",
       {{"Cache-Control", "max-age=10"}, {"Cache-Control", "max-age=99"}},
       d([](auto& c) { c.MaxAge = 10; })},
      {"unreadable max-age is stale", {{"Cache-Control", "max-age=soon"}}, d([](auto& c) {
         // An unreadable number becomes 0 and not "absent". Absent would let Expires or the
         // Last-Modified heuristic supply a lifetime, while 0 counts as an explicit one and makes
         // the answer stale at once.
         c.MaxAge = 0;
       })},
      {"negative max-age is stale", {{"Cache-Control", "max-age=-5"}}, d([](auto& c) {
         c.MaxAge = 0;
       })},
      {"huge max-age held at 2^31",
       {{"Cache-Control", "max-age=99999999999999999999"}},
       d([](auto& c) { c.MaxAge = int64_t{1} << 31; })},
      {"max-stale without value", {{"Cache-Control", "max-stale"}}, d([](auto& c) {
         // MaxStaleLimit keeps its default here, which Decide takes as no bound: a row further
         // down serves an answer of age 5000 whose lifetime is 60.
         c.MaxStale = true;
       })},
      {"max-stale with value, min-fresh",
       {{"Cache-Control", "max-stale=30, min-fresh=7"}},
       d([](auto& c) {
         // Both fields are needed: MaxStale says that the directive is present, MaxStaleLimit how
         // many seconds past its lifetime an answer may still be used.
         c.MaxStale = true;
         c.MaxStaleLimit = 30;
         c.MinFresh = 7;
       })},
      {"no-store, only-if-cached, unknown ignored",
       {{"Cache-Control", "no-store, only-if-cached, x-ext=\"a,b\""}},
       d([](auto& c) {
         // Skipping the unknown x-ext means skipping its whole quoted value too, or the part after
         // the comma would be read as a directive of its own.
         c.NoStore = true;
         c.OnlyIfCached = true;
       })},
      {"proxy-revalidate counts as must-revalidate",
       {{"Cache-Control", "proxy-revalidate"}},
       d([](auto& c) { c.MustRevalidate = true; })},
      {"no-cache with field names is plain no-cache",
       {{"Cache-Control", "no-cache=\"Set-Cookie\""}},
       d([](auto& c) { c.NoCache = true; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing field by field makes a failure name the directive that differs. A field added to
    // CacheDirectives needs its own line below, or this table will not notice it.
    CacheDirectives got = ParseCacheControl(headers(c.fields));
    EXPECT_EQ(got.MaxAge, c.want.MaxAge);
    EXPECT_EQ(got.MinFresh, c.want.MinFresh);
    EXPECT_EQ(got.MaxStale, c.want.MaxStale);
    EXPECT_EQ(got.MaxStaleLimit, c.want.MaxStaleLimit);
    EXPECT_EQ(got.NoCache, c.want.NoCache);
    EXPECT_EQ(got.NoStore, c.want.NoStore);
    EXPECT_EQ(got.Private, c.want.Private);
    EXPECT_EQ(got.Public, c.want.Public);
    EXPECT_EQ(got.MustRevalidate, c.want.MustRevalidate);
    EXPECT_EQ(got.Immutable, c.want.Immutable);
    EXPECT_EQ(got.OnlyIfCached, c.want.OnlyIfCached);
  }
}

TEST(CachePolicy, PragmaCountsOnlyWithoutCacheControl) {
  EXPECT_TRUE(RequestDirectives(headers({{"Pragma", "no-cache"}})).NoCache);
  EXPECT_FALSE(
      RequestDirectives(headers({{"Pragma", "no-cache"}, {"Cache-Control", "max-age=5"}})).NoCache);
  // An answer's Pragma means nothing.
  EXPECT_FALSE(ParseCacheControl(headers({{"Pragma", "no-cache"}})).NoCache);
}

// Sources are tried in order: max-age, then Expires minus Date, then a guess from Last-Modified. A
// source that is present but useless still ends the search: "Expires: 0" gives 0, although a
// Last-Modified one day back would have given 8640 seconds.
TEST(CachePolicy, FreshnessLifetime) {
  struct Case {
    const char* name;
    int status;
    Fields fields;
    int64_t lifetime;
    // True only where the lifetime was guessed from Last-Modified. Rows in which no guess was
    // possible expect 0 together with false.
    bool heuristic;
  };
  // The guess is a tenth of Date minus Last-Modified: 36000 s gives 3600 and 1000 s gives 100. A
  // year back would give 3153600 s, so the cap of 604800 applies. The status decides whether
  // guessing is allowed at all: 200 and 404 allow it, 302 only together with public.
  const std::vector<Case> cases = {
      {"max-age", 200, {{"Cache-Control", "max-age=600"}}, 600, false},
      {"max-age beats Expires",
       200,
       {{"Cache-Control", "max-age=5"}, {"Date", kNowText}, {"Expires", dateAt(3600)}},
       5,
       false},
      {"Expires minus Date", 200, {{"Date", kNowText}, {"Expires", dateAt(3600)}}, 3600, false},
      {"Expires against the response time without Date",
       200,
       {{"Expires", dateAt(120)}},
       120,
       false},
      {"Expires in the past", 200, {{"Date", kNowText}, {"Expires", dateAt(-10)}}, 0, false},
      {"Expires 0 is already expired",
       200,
       {{"Expires", "0"}, {"Last-Modified", dateAt(-86400)}},
       0,
       false},
      {"s-maxage is for shared caches", 200, {{"Cache-Control", "s-maxage=600"}}, 0, false},
      {"heuristic: a tenth since Last-Modified",
       200,
       {{"Date", kNowText}, {"Last-Modified", dateAt(-10 * 3600)}},
       3600,
       true},
      {"heuristic is capped at a week",
       200,
       {{"Date", kNowText}, {"Last-Modified", dateAt(-365 * 86400)}},
       7 * 86400,
       true},
      {"heuristic for a 404",
       404,
       {{"Date", kNowText}, {"Last-Modified", dateAt(-1000)}},
       100,
       true},
      {"no heuristic for a 302",
       302,
       {{"Date", kNowText}, {"Last-Modified", dateAt(-1000)}},
       0,
       false},
      {"public allows the heuristic for any status",
       302,
       {{"Cache-Control", "public"}, {"Date", kNowText}, {"Last-Modified", dateAt(-1000)}},
       100,
       true},
      {"Last-Modified after Date",
       200,
       {{"Date", kNowText}, {"Last-Modified", dateAt(50)}},
       0,
       false},
      {"only an ETag", 200, {{"ETag", "\"a\""}}, 0, false},
      {"explicit zero is not heuristic",
       200,
       {{"Cache-Control", "max-age=0"}, {"Last-Modified", dateAt(-86400)}},
       0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kNow is the time the response came in. It counts where Date is missing: Expires at
    // dateAt(120) is then measured from it and gives 120.
    Freshness f = FreshnessLifetime(c.status, headers(c.fields), kNow);
    EXPECT_EQ(f.Lifetime, seconds(c.lifetime));
    EXPECT_EQ(f.Heuristic, c.heuristic);
  }
}

TEST(CachePolicy, CurrentAge) {
  struct Case {
    const char* name;
    Fields fields;
    int64_t requestAt, responseAt, nowAt;  // seconds from kNow
    int64_t age;
  };
  // The round-trip row adds up as 100 from Age, 2 between request and response, and 10 in the
  // cache: 112. A Date 30 s behind the response time counts as 30 s of age. A Date 500 s ahead
  // would give -500, which is held at 0, so only the 5 s since arrival remain.
  const std::vector<Case> cases = {
      {"just arrived", {{"Date", kNowText}}, 0, 0, 0, 0},
      {"time in the cache", {{"Date", kNowText}}, 0, 0, 90, 90},
      {"Age from upstream plus the round trip",
       {{"Date", kNowText}, {"Age", "100"}},
       -2,
       0,
       10,
       112},
      {"Date behind the response time (apparent age)", {{"Date", dateAt(-30)}}, 0, 0, 0, 30},
      {"a server clock ahead counts nothing", {{"Date", dateAt(500)}}, 0, 0, 5, 5},
      {"unreadable Age is ignored", {{"Date", kNowText}, {"Age", "old"}}, 0, 0, 1, 1},
      {"no Date: the response time stands in", {}, 0, 0, 42, 42},
      {"a clock that went back counts as no time", {{"Date", kNowText}}, 0, 0, -60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three times share one type, so the compiler will not catch a swap. The order is request
    // sent, response received, now.
    EXPECT_EQ(CurrentAge(headers(c.fields), AddSeconds(kNow, c.requestAt),
                         AddSeconds(kNow, c.responseAt), AddSeconds(kNow, c.nowAt)),
              seconds(c.age));
  }
}

// What a stored answer's Age and Expires make of it an hour after it came in: fresh or
// stale. Invalid values must never make an old answer fresh.
TEST(CachePolicy, AgeAndExpiresDecideFreshness) {
  struct Case {
    const char* name;
    Fields fields;
    bool fresh;
  };
  // The RFC 850 row writes this year as 50, which has to be read as 2050; 1950 would put Expires
  // before Date and make that row stale.
  const std::string later = "Thu, 18 Aug 2050 02:01:18 GMT";
  // An Expires in a form that HTTP does not define counts as expired, not as missing. The last row
  // shows the difference: falling back to its Last-Modified, a year old, would give a guessed
  // lifetime of a week, and the answer would still be fresh after an hour.
  const std::vector<Case> cases = {
      {"Age below max-age", {{"Cache-Control", "max-age=7200"}, {"Age", "60"}}, true},
      {"Age beyond max-age", {{"Cache-Control", "max-age=3600"}, {"Age", "7200"}}, false},
      {"a list counts by its first member",
       {{"Cache-Control", "max-age=3600"}, {"Age", "7200, 0"}},
       false},
      {"two Age lines count by the first",
       {{"Cache-Control", "max-age=3600"}, {"Age", "7200"}, {"Age", "0"}},
       false},
      {"a young first member stays young",
       {{"Cache-Control", "max-age=7200"}, {"Age", "0, 7200"}},
       true},
      {"an unreadable Age is ignored", {{"Cache-Control", "max-age=7200"}, {"Age", "old"}}, true},
      {"IMF-fixdate Expires", {{"Date", kNowText}, {"Expires", later}}, true},
      {"obsolete RFC 850 Expires",
       {{"Date", kNowText}, {"Expires", "Thursday, 18-Aug-50 02:01:18 GMT"}},
       true},
      {"asctime Expires", {{"Date", kNowText}, {"Expires", "Thu Aug 18 02:01:18 2050"}}, true},
      {"asctime with a one-digit day",
       {{"Date", kNowText}, {"Expires", "Thu Aug  8 02:01:18 2050"}},
       true},
      {"the cookies' dashed form is no HTTP-date",
       {{"Date", kNowText}, {"Expires", "Thu, 18-Aug-2050 02:01:18 GMT"}},
       false},
      {"a zone other than GMT",
       {{"Date", kNowText}, {"Expires", "Thu, 18 Aug 2050 02:01:18 UTC"}},
       false},
      {"a date with a wrong form and Last-Modified",
       {{"Date", kNowText}, {"Expires", "2050-08-18"}, {"Last-Modified", dateAt(-365 * 86400)}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderMap h = headers(c.fields);
    // An hour passes in the cache, so an answer without a usable Age is 3600 s old. "Age: 60"
    // makes that 3660, still below 7200. "0, 7200" counts as 0 and stays at 3600; taking the
    // second member would give 10800 and turn the row stale.
    const auto age = CurrentAge(h, kNow, kNow, AddSeconds(kNow, 3600));
    const Freshness f = FreshnessLifetime(200, h, kNow);
    // The empty braces are a request without directives, so only the stored answer's own values
    // decide.
    EXPECT_EQ(Decide({}, ParseCacheControl(h), f, age) == CacheUse::Serve, c.fresh)
        << "lifetime " << f.Lifetime.count() << " s, age " << age.count() << " s";
  }
}

// The two kinds of reload differ in what they do to immutable. max-age=0 leaves such an answer
// alone while it is fresh, but no-cache forces a check even then. Once stale, at age 700 of 600,
// immutable no longer helps.
TEST(CachePolicy, DecideServeOrRevalidate) {
  struct Case {
    const char* name;
    const char* request;  // the request's Cache-Control
    const char* stored;   // the stored answer's Cache-Control
    // Decide receives these two as given and the test does not derive them from stored, so a new
    // row must keep them in step with its max-age. The "answer no-cache" row has age 0 of 600 and
    // is still checked, so no-cache alone is enough.
    int64_t lifetime, age;
    CacheUse want;
  };
  const auto S = CacheUse::Serve, R = CacheUse::Revalidate;
  // Fresh means age below lifetime, so 60 of 60 is already stale. min-fresh asks for time left: 60
  // - 50 = 10 meets min-fresh=10 but not 11. max-stale=100 stretches a lifetime of 60 to 160
  // inclusive, and 161 is checked. A stored must-revalidate or no-cache overrides max-stale.
  const std::vector<Case> cases = {
      {"fresh", "", "max-age=60", 60, 10, S},
      {"exactly at its lifetime is stale", "", "max-age=60", 60, 60, R},
      {"stale", "", "max-age=60", 60, 61, R},
      {"answer no-cache", "", "no-cache", 600, 0, R},
      {"request no-cache (forced reload)", "no-cache", "max-age=600", 600, 0, R},
      {"forced reload checks even immutable", "no-cache", "max-age=600, immutable", 600, 0, R},
      {"reload (max-age=0)", "max-age=0", "max-age=600", 600, 0, R},
      {"reload leaves a fresh immutable answer alone", "max-age=0", "max-age=600, immutable", 600,
       5, S},
      {"a stale immutable answer is checked", "", "max-age=600, immutable", 600, 700, R},
      {"request max-age older than the answer", "max-age=30", "max-age=600", 600, 20, S},
      {"request max-age younger than the answer", "max-age=30", "max-age=600", 600, 31, R},
      {"min-fresh met", "min-fresh=10", "max-age=60", 60, 50, S},
      {"min-fresh not met", "min-fresh=11", "max-age=60", 60, 50, R},
      {"max-stale without limit", "max-stale", "max-age=60", 60, 5000, S},
      {"max-stale within its limit", "max-stale=100", "max-age=60", 60, 160, S},
      {"max-stale past its limit", "max-stale=100", "max-age=60", 60, 161, R},
      {"must-revalidate refuses max-stale", "max-stale", "max-age=60, must-revalidate", 60, 61, R},
      {"no-cache refuses max-stale", "max-stale", "no-cache", 60, 61, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap req, stored;
    // An empty string leaves the field out altogether, so the row tests a request without
    // Cache-Control and not one with an empty value.
    if (*c.request) req.Set("Cache-Control", c.request);
    stored.Set("Cache-Control", c.stored);
    EXPECT_EQ(Decide(RequestDirectives(req), ParseCacheControl(stored),
                     Freshness{seconds(c.lifetime), false}, seconds(c.age)),
              c.want);
  }
}

// WhyNotStorable returns the reason for a refusal, or nothing if the answer may be kept. The
// reason's text is compared too, so a row fails when the right refusal comes for the wrong cause.
TEST(CachePolicy, WhatIsNeverStored) {
  struct Case {
    const char* name;
    Fields request;
    int status;
    Fields answer;
    const char* why;  // nullptr: may be stored
  };
  // Each refusal row whose reason is not "no lifetime or validator" carries this tag, so a missing
  // validator cannot be what is reported there.
  const Fields etag = {{"ETag", "\"v1\""}};
  // Takes both lists by value, so the shared etag list stays unchanged for the next row.
  auto with = [](Fields a, Fields b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // An answer is worth keeping only if it can be reused later, through a lifetime above zero or
  // through a validator. no-cache with max-age=60 but no validator is refused, since each reuse
  // would need a check and there is nothing to check with. Status counts as well: a 301 needs a
  // lifetime, a 302 with only an ETag is refused, and a 500 is refused even with max-age=60.
  const std::vector<Case> cases = {
      {"plain answer with an ETag", {}, 200, etag, nullptr},
      {"max-age alone", {}, 200, {{"Cache-Control", "max-age=60"}}, nullptr},
      {"Last-Modified alone (heuristic)", {}, 200, {{"Last-Modified", dateAt(-3600)}}, nullptr},
      {"private is fine for a private cache",
       {},
       200,
       with(etag, {{"Cache-Control", "private, max-age=60"}}),
       nullptr},
      {"no-cache with a validator", {}, 200, with(etag, {{"Cache-Control", "no-cache"}}), nullptr},
      {"a 404 with a lifetime", {}, 404, {{"Cache-Control", "max-age=60"}}, nullptr},
      {"a redirect with a lifetime", {}, 301, {{"Cache-Control", "max-age=60"}}, nullptr},
      {"no-store", {}, 200, with(etag, {{"Cache-Control", "max-age=60, no-store"}}), "no-store"},
      {"sets a cookie", {}, 200, with(etag, {{"Set-Cookie", "sid=1"}}), "sets cookies"},
      {"Vary: *", {}, 200, with(etag, {{"Vary", "Accept-Encoding, *"}}), "Vary: *"},
      {"partial content",
       {},
       206,
       with(etag, {{"Content-Range", "bytes 0-9/100"}}),
       "partial content"},
      {"Content-Range on a 200",
       {},
       200,
       with(etag, {{"Content-Range", "bytes 0-9/10"}}),
       "partial content"},
      {"request with Authorization",
       {{"Authorization", "Bearer x"}},
       200,
       with(etag, {{"Cache-Control", "public, max-age=60"}}),
       "authorization"},
      {"request no-store", {{"Cache-Control", "no-store"}}, 200, etag, "request no-store"},
      {"nothing to reuse it by",
       {},
       200,
       {{"Content-Type", "text/plain"}},
       "no lifetime or validator"},
      {"max-age=0 without a validator",
       {},
       200,
       {{"Cache-Control", "max-age=0"}},
       "no lifetime or validator"},
      {"no-cache without a validator",
       {},
       200,
       {{"Cache-Control", "no-cache, max-age=60"}},
       "no lifetime or validator"},
      {"a 302 without a lifetime", {}, 302, etag, "status without lifetime"},
      {"a server error", {}, 500, with(etag, {{"Cache-Control", "max-age=60"}}), "status"},
      {"a 304 is not an answer to keep", {}, 304, etag, "not modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.Header = headers(c.request);
    auto why = WhyNotStorable(req, c.status, headers(c.answer), kNow);
    if (c.why) {
      // ASSERT leaves the test function when no reason came back, because the next line
      // dereferences the optional. The remaining rows are then not run.
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(*why, c.why);
    } else {
      // The message is built only if the check fails, which is when why holds a value, so an empty
      // optional is not dereferenced.
      EXPECT_FALSE(why.has_value()) << *why;
    }
  }
}

// A sender with its own If-None-Match expects a 304 about the copy it holds itself, which must not
// be mixed up with the conditions ValidatorsFor builds for the stored answer. A plain reload with
// max-age=0 is no reason to pass through; Decide settles that one.
TEST(CachePolicy, WhatPassesThroughUntouched) {
  struct Case {
    const char* name;
    const char* method;
    Fields fields;
    // The length alone marks a request as having a body; none is attached here. The POST row has 3
    // bytes and still reports "method", so the method is judged before the body.
    int64_t contentLength;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET", {{"Accept", "*/*"}}, 0, nullptr},
      {"reload", "GET", {{"Cache-Control", "max-age=0"}}, 0, nullptr},
      {"HEAD", "HEAD", {}, 0, "method"},
      {"POST", "POST", {}, 3, "method"},
      {"Authorization", "GET", {{"Authorization", "Basic eDp5"}}, 0, "authorization"},
      {"Range", "GET", {{"Range", "bytes=0-99"}}, 0, "range"},
      {"web view's own If-None-Match", "GET", {{"If-None-Match", "\"v1\""}}, 0, "conditional"},
      {"web view's own If-Modified-Since",
       "GET",
       {{"If-Modified-Since", kNowText}},
       0,
       "conditional"},
      {"If-Range", "GET", {{"If-Range", "\"v1\""}}, 0, "conditional"},
      {"GET with a body", "GET", {}, 5, "request body"},
      {"request no-store", "GET", {{"Cache-Control", "no-store"}}, 0, "request no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.Method = c.method;
    req.Header = headers(c.fields);
    req.ContentLength = c.contentLength;
    auto why = WhyPassThrough(req);
    if (c.why) {
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(*why, c.why);
    } else {
      EXPECT_FALSE(why.has_value()) << *why;
    }
  }
}

TEST(CachePolicy, ValidatorsAndConfirmation) {
  HeaderMap stored = headers({{"ETag", "\"v1\""}, {"Last-Modified", dateAt(-60)}});
  auto validators = ValidatorsFor(stored);
  // Stops the test before the indexing below if fewer came back. The order is fixed too: the tag's
  // condition first, then the date's, each with the stored text unchanged, quotes included.
  ASSERT_EQ(validators.size(), 2u);
  EXPECT_EQ(validators[0], std::make_pair(std::string("If-None-Match"), std::string("\"v1\"")));
  EXPECT_EQ(validators[1], std::make_pair(std::string("If-Modified-Since"), dateAt(-60)));
  EXPECT_TRUE(ValidatorsFor(headers({{"Cache-Control", "max-age=5"}})).empty());

  struct Case {
    const char* name;
    Fields stored, notModified;
    bool confirms;
  };
  // Tags are compared without their W/ prefix, so "v1" and W/"v1" match in both directions while
  // "v2" fails. A 304 without any validator confirms, but one that brings an ETag the stored
  // answer did not have does not, since nothing ties it to the stored body.
  const std::vector<Case> cases = {
      {"same strong ETag", {{"ETag", "\"v1\""}}, {{"ETag", "\"v1\""}}, true},
      {"another strong ETag", {{"ETag", "\"v1\""}}, {{"ETag", "\"v2\""}}, false},
      // What a server that compresses on the fly sends for its weakened tag.
      {"strong 304 for a weak stored tag", {{"ETag", "W/\"v1\""}}, {{"ETag", "\"v1\""}}, true},
      {"strong 304 for another weak tag", {{"ETag", "W/\"v1\""}}, {{"ETag", "\"v2\""}}, false},
      {"weak 304 matches weakly", {{"ETag", "\"v1\""}}, {{"ETag", "W/\"v1\""}}, true},
      {"ETag on a 304 for an answer that had none",
       {{"Last-Modified", dateAt(-60)}},
       {{"ETag", "\"v1\""}},
       false},
      {"same Last-Modified",
       {{"Last-Modified", dateAt(-60)}},
       {{"Last-Modified", dateAt(-60)}},
       true},
      {"other Last-Modified",
       {{"Last-Modified", dateAt(-60)}},
       {{"Last-Modified", dateAt(-1)}},
       false},
      {"no validator on the 304", {{"ETag", "\"v1\""}}, {{"Cache-Control", "max-age=9"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 304 goes first and the stored answer second, the reverse of the order in Case. Swapped,
    // the row without a validator on the 304 would flip to false.
    EXPECT_EQ(ConfirmsStored(headers(c.notModified), headers(c.stored)), c.confirms);
  }
}

TEST(CachePolicy, A304UpdatesAllButWhatDescribesTheStoredBody) {
  HeaderMap stored = headers({{"Content-Type", "text/css"},
                              {"Content-Length", "120"},
                              {"Content-Encoding", "gzip"},
                              {"Cache-Control", "max-age=60"},
                              {"ETag", "\"v1\""},
                              {"X-Kept", "yes"}});
  // The 304 deliberately carries fields that must not be taken over: a length and coding that do
  // not fit the stored body, a cookie, and Connection with the X-Hop it lists.
  HeaderMap nm = headers({{"Cache-Control", "max-age=3600"},
                          {"Cache-Control", "public"},
                          {"Content-Length", "0"},
                          {"Content-Encoding", "br"},
                          {"Set-Cookie", "sid=2"},
                          {"Connection", "close, X-Hop"},
                          {"X-Hop", "1"},
                          {"Date", kNowText}});
  HeaderMap got = UpdatedHeader(stored, nm);
  // The stored body is 120 bytes of gzip. Taking 0 and br from the 304 would describe bytes the
  // cache does not have.
  EXPECT_EQ(got.Get("Content-Length"), "120");
  EXPECT_EQ(got.Get("Content-Encoding"), "gzip");
  // Both new values replace the old one as a group. Setting them one by one would leave only
  // public; adding them to the old line would keep max-age=60 in front, and the first max-age
  // wins.
  EXPECT_EQ(*got.Values("Cache-Control"), (std::vector<std::string>{"max-age=3600", "public"}));
  EXPECT_EQ(got.Get("Date"), kNowText);
  // X-Kept and ETag are not in the 304, so the stored ones stay. Losing the ETag would leave the
  // next revalidation without its condition.
  EXPECT_EQ(got.Get("X-Kept"), "yes");
  EXPECT_EQ(got.Get("ETag"), "\"v1\"");
  // A cookie merged here would be handed out again with each later reuse; WhyNotStorable refuses
  // answers that set cookies as well. Connection and the X-Hop it names belong to a single
  // connection and mean nothing in a stored answer.
  EXPECT_FALSE(got.Has("Set-Cookie"));
  EXPECT_FALSE(got.Has("Connection"));
  EXPECT_FALSE(got.Has("X-Hop"));
}

TEST(CachePolicy, VaryNamesAndValues) {
  // Names are collected from both Vary lines and lowercased, so ACCEPT-ENCODING is the same name
  // as Accept-Encoding and is listed once.
  HeaderMap answer =
      headers({{"Vary", "Accept-Encoding, accept-language"}, {"Vary", "ACCEPT-ENCODING"}});
  EXPECT_EQ(VaryNames(answer), (std::vector<std::string>{"accept-encoding", "accept-language"}));
  // Spacing around commas does not make another variant; absence is not emptiness.
  EXPECT_EQ(VaryValue(headers({{"Accept-Language", "ru,en;q=0.5"}}), "accept-language"),
            VaryValue(headers({{"Accept-Language", " ru , en;q=0.5"}}), "accept-language"));
  // Different languages must give different values, or an answer stored for ru would match a
  // request for en.
  EXPECT_NE(VaryValue(headers({{"Accept-Language", "ru"}}), "accept-language"),
            VaryValue(headers({{"Accept-Language", "en"}}), "accept-language"));
  EXPECT_FALSE(VaryValue(headers({}), "accept-language").has_value());
  EXPECT_TRUE(VaryValue(headers({{"Accept-Language", ""}}), "accept-language").has_value());
}

}  // namespace
}  // namespace vestrel::http
