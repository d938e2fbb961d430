#include "platform/http/cache_policy.h"

#include <algorithm>
#include <array>

#include "platform/base/text.h"
#include "platform/http/field_list.h"
#include "platform/http/reverse_proxy.h"

namespace vestrel::http {
namespace {

using std::chrono::seconds;

// The greatest delta-seconds a cache has to tell apart; larger values mean "forever".
constexpr int64_t kDeltaSecondsCeiling = int64_t{1} << 31;

// Splits a directive list into name and (unquoted) value pairs. Quoted strings may hold
// commas and escaped quotes; a list that breaks off inside quotes ends where it breaks.
template <typename Fn>
void forEachDirective(std::string_view list, Fn&& fn) {
  size_t i = 0;
  const size_t n = list.size();
  while (i < n) {
    while (i < n && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= n) break;
    size_t nameStart = i;
    while (i < n && list[i] != '=' && list[i] != ',') ++i;
    std::string_view name = TrimOWS(list.substr(nameStart, i - nameStart));
    std::optional<std::string> value;
    if (i < n && list[i] == '=') {
      ++i;
      while (i < n && (list[i] == ' ' || list[i] == '\t')) ++i;
      std::string v;
      if (i < n && list[i] == '"') {
        ++i;
        while (i < n && list[i] != '"') {
          if (list[i] == '\\' && i + 1 < n) ++i;
          v.push_back(list[i++]);
        }
        if (i < n) ++i;  // the closing quote
        while (i < n && list[i] != ',') ++i;
      } else {
        size_t valueStart = i;
        while (i < n && list[i] != ',') ++i;
        v = std::string(TrimOWS(list.substr(valueStart, i - valueStart)));
      }
      value = std::move(v);
    }
    if (!name.empty()) fn(asciiLower(name), value);
  }
}

// A directive's number; unreadable or missing values count as 0.
int64_t deltaOrZero(const std::optional<std::string>& value) {
  if (!value) return 0;
  return ParseDeltaSeconds(*value).value_or(0);
}

bool hasField(const HeaderMap& h, std::string_view name) {
  const auto* v = h.Values(name);
  return v && !v->empty();
}

std::optional<SysTime> dateField(const HeaderMap& h, std::string_view name) {
  if (!hasField(h, name)) return std::nullopt;
  // Only the forms HTTP defines: anything else is no date (so an Expires that is not one
  // means already expired), never a guess that could make a stale answer fresh. The clock
  // places only an obsolete two-digit year.
  auto t = ParseHTTPDateField(TrimOWS(h.Get(name)), std::chrono::system_clock::now());
  if (!t) return std::nullopt;
  return *t;
}

seconds floorSeconds(SysTime::duration d) {
  return std::chrono::floor<seconds>(d);
}

bool isWeak(std::string_view etag) {
  return etag.starts_with("W/");
}
std::string_view opaque(std::string_view etag) {
  return isWeak(etag) ? etag.substr(2) : etag;
}

// Answer statuses whose meaning the cache knows well enough to reuse.
bool understood(int status) {
  static constexpr std::array<int, 13> kKnown = {200, 203, 204, 300, 301, 302, 307,
                                                 308, 404, 405, 410, 414, 501};
  return std::find(kKnown.begin(), kKnown.end(), status) != kKnown.end();
}

// Fields that describe the stored body as it was framed and coded, or that a cache never
// keeps; a 304 does not replace them.
bool keptFromStored(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kKept = {"Content-Length", "Content-Encoding",
                                                            "Content-Range",  "Transfer-Encoding",
                                                            "Set-Cookie",     "Set-Cookie2"};
  return std::any_of(kKept.begin(), kKept.end(),
                     [&](std::string_view k) { return HeaderMap::EqualFold(k, name); });
}

}  // namespace

std::optional<int64_t> ParseDeltaSeconds(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v < kDeltaSecondsCeiling) v = v * 10 + (c - '0');
  }
  return std::min(v, kDeltaSecondsCeiling);
}

CacheDirectives ParseCacheControl(const HeaderMap& h) {
  CacheDirectives d;
  const auto* lines = h.Values("Cache-Control");
  if (!lines) return d;
  for (const auto& line : *lines) {
    forEachDirective(line, [&](const std::string& name, const std::optional<std::string>& value) {
      if (name == "max-age") {
        if (!d.MaxAge) d.MaxAge = deltaOrZero(value);
      } else if (name == "min-fresh") {
        if (!d.MinFresh) d.MinFresh = deltaOrZero(value);
      } else if (name == "max-stale") {
        if (!d.MaxStale) {
          d.MaxStale = true;
          // An unreadable limit is taken as none accepted rather than any.
          if (value) d.MaxStaleLimit = deltaOrZero(value);
        }
      } else if (name == "no-cache") {
        // With field names it would allow reuse without those fields; treated as the
        // plain directive, which is always safe.
        d.NoCache = true;
      } else if (name == "no-store") {
        d.NoStore = true;
      } else if (name == "private") {
        d.Private = true;
      } else if (name == "public") {
        d.Public = true;
      } else if (name == "must-revalidate" || name == "proxy-revalidate") {
        d.MustRevalidate = true;
      } else if (name == "immutable") {
        d.Immutable = true;
      } else if (name == "only-if-cached") {
        d.OnlyIfCached = true;
      }
    });
  }
  return d;
}

CacheDirectives RequestDirectives(const HeaderMap& h) {
  CacheDirectives d = ParseCacheControl(h);
  if (!h.Has("Cache-Control")) {
    if (const auto* pragma = h.Values("Pragma")) {
      ForEachListElement(*pragma, [&](std::string_view item) {
        if (HeaderMap::EqualFold(item, "no-cache")) d.NoCache = true;
      });
    }
  }
  return d;
}

bool HeuristicallyCacheable(int status) {
  static constexpr std::array<int, 11> kStatuses = {200, 203, 204, 300, 301, 308,
                                                    404, 405, 410, 414, 501};
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

std::optional<std::string_view> WhyPassThrough(const Request& req) {
  if (req.Method != "GET") return "method";
  if (req.Header.Has("Authorization")) return "authorization";
  if (req.Header.Has("Range")) return "range";
  for (std::string_view name :
       {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range"}) {
    if (req.Header.Has(name)) return "conditional";
  }
  if (req.ContentLength != 0) return "request body";
  if (RequestDirectives(req.Header).NoStore) return "request no-store";
  return std::nullopt;
}

bool ClientRevalidation(const Request& req) {
  if (req.Method != "GET" || req.ContentLength != 0) return false;
  for (std::string_view name :
       {"Authorization", "Range", "If-Match", "If-Unmodified-Since", "If-Range"}) {
    if (req.Header.Has(name)) return false;
  }
  if (RequestDirectives(req.Header).NoStore) return false;
  return req.Header.Has("If-None-Match") || req.Header.Has("If-Modified-Since");
}

namespace {

// Calls fn with each entity tag of an If-None-Match value (W/ kept); a tag may hold commas.
// Stops at anything that is not a tag, so a broken field matches nothing after it.
template <typename Fn>
void forEachEntityTag(std::string_view v, Fn&& fn) {
  while (true) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ','))
      v.remove_prefix(1);
    if (v.empty()) return;
    size_t start = v.starts_with("W/") ? 2 : 0;
    if (v.size() <= start || v[start] != '"') return;
    size_t end = v.find('"', start + 1);
    if (end == std::string_view::npos) return;
    fn(v.substr(0, end + 1));
    v.remove_prefix(end + 1);
  }
}

}  // namespace

bool ClientCopyMatches(const HeaderMap& request, const HeaderMap& stored) {
  if (const auto* tags = request.Values("If-None-Match"); tags && !tags->empty()) {
    std::string_view kept = TrimOWS(stored.Get("ETag"));
    bool match = false;
    for (std::string_view value : *tags) {
      if (TrimOWS(value) == "*") return true;
      if (kept.empty()) continue;
      forEachEntityTag(value, [&](std::string_view tag) {
        if (opaque(tag) == opaque(kept)) match = true;
      });
    }
    return match;
  }
  auto since = dateField(request, "If-Modified-Since");
  auto modified = dateField(stored, "Last-Modified");
  return since && modified && *modified <= *since;
}

HeaderMap NotModifiedFields(const HeaderMap& stored) {
  HeaderMap out;
  for (std::string_view name :
       {"Cache-Control", "Content-Location", "Date", "ETag", "Expires", "Last-Modified", "Vary"}) {
    if (const auto* values = stored.Values(name)) {
      for (const auto& v : *values) out.Add(name, v);
    }
  }
  return out;
}

std::optional<std::string_view> WhyNotStorable(const Request& req, int status,
                                               const HeaderMap& answer, SysTime responseTime) {
  if (req.Method != "GET") return "method";
  if (req.Header.Has("Authorization")) return "authorization";
  if (RequestDirectives(req.Header).NoStore) return "request no-store";
  if (status == 206 || answer.Has("Content-Range")) return "partial content";
  if (status == 304) return "not modified";
  if (status < 200) return "interim";
  const CacheDirectives cc = ParseCacheControl(answer);
  if (cc.NoStore) return "no-store";
  if (answer.Has("Set-Cookie") || answer.Has("Set-Cookie2")) return "sets cookies";
  for (const auto& name : VaryNames(answer)) {
    if (name == "*") return "Vary: *";
  }
  if (!understood(status)) return "status";
  const bool explicitLifetime = cc.MaxAge || answer.Has("Expires");
  if (!explicitLifetime && !cc.Public && !cc.Private && !HeuristicallyCacheable(status))
    return "status without lifetime";
  const bool validator = hasField(answer, "ETag") || hasField(answer, "Last-Modified");
  if (validator) return std::nullopt;
  // Without a validator a stored answer is only good while it is fresh.
  if (cc.NoCache || FreshnessLifetime(status, answer, responseTime).Lifetime <= seconds(0))
    return "no lifetime or validator";
  return std::nullopt;
}

Freshness FreshnessLifetime(int status, const HeaderMap& answer, SysTime responseTime) {
  const CacheDirectives cc = ParseCacheControl(answer);
  if (cc.MaxAge) return {seconds(*cc.MaxAge), false};
  const SysTime date = dateField(answer, "Date").value_or(responseTime);
  if (answer.Has("Expires")) {
    // An Expires that does not read as a date ("0", "-1") means already expired.
    auto expires = dateField(answer, "Expires");
    if (!expires || *expires <= date) return {seconds(0), false};
    return {floorSeconds(*expires - date), false};
  }
  if (!HeuristicallyCacheable(status) && !cc.Public) return {seconds(0), false};
  auto lastModified = dateField(answer, "Last-Modified");
  if (!lastModified || *lastModified >= date) return {seconds(0), false};
  seconds lifetime = floorSeconds((date - *lastModified) / 10);
  return {std::min(lifetime, kMaxHeuristicLifetime), true};
}

std::chrono::seconds CurrentAge(const HeaderMap& answer, SysTime requestTime, SysTime responseTime,
                                SysTime now) {
  const SysTime date = dateField(answer, "Date").value_or(responseTime);
  const auto zero = SysTime::duration::zero();
  const auto apparentAge = std::max(zero, responseTime - date);
  int64_t ageValue = 0;
  if (const auto* ages = answer.Values("Age"); ages && !ages->empty()) {
    // A list (one line "7200, 0" or several lines) counts by its first member, as browsers
    // read it: a later "0" must not make an old answer young. A first member that is no
    // number is ignored.
    std::string_view first = ages->front();
    first = first.substr(0, first.find(','));
    ageValue = ParseDeltaSeconds(TrimOWS(first)).value_or(0);
  }
  const auto responseDelay = std::max(zero, responseTime - requestTime);
  const auto correctedAge =
      std::chrono::duration_cast<SysTime::duration>(seconds(ageValue)) + responseDelay;
  const auto initialAge = std::max(apparentAge, correctedAge);
  const auto residentTime = std::max(zero, now - responseTime);
  return floorSeconds(initialAge + residentTime);
}

CacheUse Decide(const CacheDirectives& request, const CacheDirectives& stored, Freshness freshness,
                std::chrono::seconds age) {
  if (request.NoCache || stored.NoCache) return CacheUse::Revalidate;
  const bool fresh = freshness.Lifetime > age;
  const auto tooShortLeft = [&] {
    return request.MinFresh && (freshness.Lifetime - age) < seconds(*request.MinFresh);
  };
  if (fresh && stored.Immutable) return tooShortLeft() ? CacheUse::Revalidate : CacheUse::Serve;
  // max-age=0 is how a reload asks for a checked answer, whatever the age's rounding says.
  if (request.MaxAge && (*request.MaxAge == 0 || age > seconds(*request.MaxAge)))
    return CacheUse::Revalidate;
  if (fresh) return tooShortLeft() ? CacheUse::Revalidate : CacheUse::Serve;
  if (request.MaxStale && !stored.MustRevalidate) {
    if (!request.MaxStaleLimit || age - freshness.Lifetime <= seconds(*request.MaxStaleLimit))
      return CacheUse::Serve;
  }
  return CacheUse::Revalidate;
}

std::vector<std::pair<std::string, std::string>> ValidatorsFor(const HeaderMap& stored) {
  std::vector<std::pair<std::string, std::string>> out;
  if (hasField(stored, "ETag")) out.emplace_back("If-None-Match", stored.Get("ETag"));
  if (hasField(stored, "Last-Modified"))
    out.emplace_back("If-Modified-Since", stored.Get("Last-Modified"));
  return out;
}

bool ConfirmsStored(const HeaderMap& notModified, const HeaderMap& stored) {
  if (hasField(notModified, "ETag")) {
    std::string_view fresh = TrimOWS(notModified.Get("ETag"));
    std::string_view kept = TrimOWS(stored.Get("ETag"));
    if (kept.empty()) return false;
    // Compared weakly either way: the conditional request named exactly this entry's tag,
    // and a server that compresses on the fly weakens the tag of its full answers but
    // sends the plain one on a 304 (nginx with gzip does), so a strict comparison would
    // fetch every compressed answer twice.
    return opaque(fresh) == opaque(kept);
  }
  if (hasField(notModified, "Last-Modified"))
    return TrimOWS(notModified.Get("Last-Modified")) == TrimOWS(stored.Get("Last-Modified"));
  return true;
}

HeaderMap UpdatedHeader(const HeaderMap& stored, const HeaderMap& notModified) {
  HeaderMap fresh = notModified;
  RemoveHopByHop(fresh);
  HeaderMap out = stored;
  for (const auto& field : fresh) {
    if (keptFromStored(field.name)) continue;
    out.Del(field.name);
    for (const auto& v : field.values) out.Add(field.name, v);
  }
  return out;
}

std::vector<std::string> VaryNames(const HeaderMap& answer) {
  std::vector<std::string> names;
  const auto* lines = answer.Values("Vary");
  if (!lines) return names;
  ForEachListElement(*lines, [&](std::string_view item) {
    std::string name = asciiLower(item);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
  return names;
}

std::optional<std::string> VaryValue(const HeaderMap& request, std::string_view name) {
  const auto* values = request.Values(name);
  if (!values) return std::nullopt;
  std::string out;
  ForEachListElement(*values, [&](std::string_view item) {
    if (!out.empty()) out += ", ";
    out += item;
  });
  return out;
}

}  // namespace vestrel::http
