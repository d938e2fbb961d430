#pragma once
// The rules of a private HTTP cache, as pure functions over heads and times, so that each
// rule can be checked on its own without a disk or a wire: what may be stored, how long a
// stored answer stays fresh, how old it is, which request it may answer, and how an answer
// to a revalidation updates it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header_map.h"
#include "platform/http/http_date.h"
#include "platform/http/request.h"

namespace vestrel::http {

// Cache-Control as the cache reads it, from a request or from an answer. Directives it has
// no use for are ignored; a directive given twice counts by its first occurrence.
struct CacheDirectives {
  // Seconds. A value that is not a number reads as 0: an answer whose lifetime cannot be
  // read is stale, and a request that asks something unreadable gets a checked answer.
  std::optional<int64_t> MaxAge;
  std::optional<int64_t> MinFresh;
  bool MaxStale = false;                 // present, with or without a value
  std::optional<int64_t> MaxStaleLimit;  // its value, when it has one
  bool NoCache = false;
  bool NoStore = false;
  bool Private = false;
  bool Public = false;
  bool MustRevalidate = false;
  bool Immutable = false;
  bool OnlyIfCached = false;
};

// Every Cache-Control line of h. Directive names are read without regard to case; values
// may be tokens or quoted strings, and commas inside quotes do not split.
CacheDirectives ParseCacheControl(const HeaderMap& h);

// The request's directives, with "Pragma: no-cache" read as no-cache when the request has
// no Cache-Control of its own (old clients still send only Pragma).
CacheDirectives RequestDirectives(const HeaderMap& h);

// Delta-seconds: digits only; values too large for the cache are held at 2^31.
std::optional<int64_t> ParseDeltaSeconds(std::string_view s);

// Why an answer to req must not be stored, or nothing when it may be. Reasons are short
// fixed texts, for the log and the tests. responseTime is when the answer came in.
std::optional<std::string_view> WhyNotStorable(const Request& req, int status,
                                               const HeaderMap& answer, SysTime responseTime);

// Whether the request must go to the server as it came, neither answered from the cache
// nor stored: not a GET, credentials, a range, or conditions of the client's own. The
// reason, or nothing when the cache may take part.
std::optional<std::string_view> WhyPassThrough(const Request& req);

// Whether the request's conditions are the client checking its own copy (If-None-Match,
// If-Modified-Since, nothing else) on a request the cache may otherwise take part in. A
// cache holding a fresh answer may judge such conditions itself.
bool ClientRevalidation(const Request& req);

// Whether the client's copy is the stored answer, judged as the server would: If-None-Match,
// when present, decides by weak comparison ("*" matches any answer); otherwise
// If-Modified-Since against the stored Last-Modified. True means the client gets a 304.
bool ClientCopyMatches(const HeaderMap& request, const HeaderMap& stored);

// The fields of a 304 that confirms a stored answer to a client: those a 200 would carry
// that tell a cache how to update its copy.
HeaderMap NotModifiedFields(const HeaderMap& stored);

// Statuses whose answers may be given a heuristic lifetime.
bool HeuristicallyCacheable(int status);

struct Freshness {
  std::chrono::seconds Lifetime{0};
  bool Heuristic = false;  // no lifetime was given: it was estimated from Last-Modified
};

// The heuristic lifetime is a tenth of the time since Last-Modified, at most this long.
inline constexpr std::chrono::seconds kMaxHeuristicLifetime{7 * 24 * 3600};

// How long an answer stays fresh after it was made: max-age, else Expires minus Date,
// else (only where allowed) the heuristic. responseTime stands in for a missing Date.
Freshness FreshnessLifetime(int status, const HeaderMap& answer, SysTime responseTime);

// The answer's current age at now, from its Age and Date fields and the times the request
// went out and the answer came in.
std::chrono::seconds CurrentAge(const HeaderMap& answer, SysTime requestTime, SysTime responseTime,
                                SysTime now);

// How a stored answer may be used for a request.
enum class CacheUse {
  Serve,       // as it is, without asking the server
  Revalidate,  // only after the server confirms it (a conditional request)
};

// Decides between the two for a stored answer of the given lifetime and age. A fresh
// immutable answer is served even to a plain reload (max-age=0); only no-cache (a forced
// reload) makes it be checked.
CacheUse Decide(const CacheDirectives& request, const CacheDirectives& stored, Freshness freshness,
                std::chrono::seconds age);

// The stored answer's validators, as request fields: If-None-Match from ETag and
// If-Modified-Since from Last-Modified. Empty when the answer has neither.
std::vector<std::pair<std::string, std::string>> ValidatorsFor(const HeaderMap& stored);

// Whether a 304 answer confirms the stored answer: same strong ETag when the 304 names
// one, the same Last-Modified when it names only that, and otherwise yes (the request
// named the stored validators).
bool ConfirmsStored(const HeaderMap& notModified, const HeaderMap& stored);

// The stored fields updated from a 304: each field of the 304 replaces the stored one of
// that name, except framing and content-coding fields, which describe the stored body,
// and fields that are never stored.
HeaderMap UpdatedHeader(const HeaderMap& stored, const HeaderMap& notModified);

// The names an answer varies on (lower case, in order, without repeats). "*" is kept.
std::vector<std::string> VaryNames(const HeaderMap& answer);

// The request's value of a varied field, normalised so that spacing around commas does
// not matter; nothing when the request lacks the field.
std::optional<std::string> VaryValue(const HeaderMap& request, std::string_view name);

}  // namespace vestrel::http
