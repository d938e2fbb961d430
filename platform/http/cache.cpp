#include "platform/http/cache.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/http/cache_policy.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/url.h"

namespace vestrel::http {
namespace {

// Requests that change what the server holds make what the cache holds for the same URL
// outdated.
bool isUnsafe(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS" && method != "TRACE";
}

Error failure(TransportFailure where, Error cause) {
  Error e = Wrap("cache", std::move(cause));
  e.code = make_error_code(where);
  return e;
}

// Hands the client a head the cache made or kept; its refusal stops the exchange.
Result<void> sendHead(ResponseSink& sink, Response& head) {
  if (auto r = sink.OnHead(head); !r) return Fail(failure(TransportFailure::Stopped, r.error()));
  return {};
}

// The stored answer's age when it may answer a request with these directives without the
// server; nothing when it must be confirmed first.
std::optional<std::chrono::seconds> servableAge(const CacheEntryMeta& m,
                                                const CacheDirectives& asked, SysTime now) {
  const Freshness freshness = FreshnessLifetime(m.Status, m.Header, m.ResponseTime);
  const auto age = CurrentAge(m.Header, m.RequestTime, m.ResponseTime, now);
  if (Decide(asked, ParseCacheControl(m.Header), freshness, age) != CacheUse::Serve)
    return std::nullopt;
  return age;
}

// Private entries are named by their URL's digest and the first half of the session's:
// enough to keep sessions apart, and the whole session digest inside the file decides.
std::string privateName(const std::string& base, const std::string& session) {
  return base + "-" + session.substr(0, 32);
}

std::optional<std::string> varyDigest(const HeaderMap& request, const std::string& name) {
  auto value = VaryValue(request, name);
  if (!value) return std::nullopt;
  return SHA256Hex(*value);
}

// A stored answer's head as the client gets it: its current age, and its length, which
// the cache knows even where the server did not say.
Response servedHead(int status, HeaderMap header, uint64_t bodySize, std::chrono::seconds age) {
  Response head;
  head.Status = status;
  head.Header = std::move(header);
  head.Header.Set("Age", std::to_string(age.count()));
  const bool bodyless = status < 200 || status == 204 || status == 304;
  if (!bodyless && !head.Header.Has("Content-Length"))
    head.Header.Set("Content-Length", std::to_string(bodySize));
  head.ContentLength = bodyless ? 0 : static_cast<int64_t>(bodySize);
  return head;
}

// Hands a stored body to sink, and to a writer of an updated copy when there is one.
Result<void> sendBody(const CacheStore::Entry& entry, ResponseSink& sink,
                      std::unique_ptr<CacheStore::Writer>* copy) {
  bool sinkFailed = false;
  auto sent = entry.ReadBody([&](std::string_view chunk) -> Result<void> {
    if (auto r = sink.OnBody(chunk); !r) {
      sinkFailed = true;
      return r;
    }
    if (copy && *copy && !(*copy)->Append(chunk)) copy->reset();
    return {};
  });
  if (sent) return {};
  if (copy) copy->reset();
  return Fail(failure(sinkFailed ? TransportFailure::Stopped : TransportFailure::BrokeOff,
                      std::move(sent.error())));
}

// Passes an answer on, showing its head to onHead first.
class HeadWatchingSink final : public ResponseSink {
 public:
  HeadWatchingSink(ResponseSink& down, std::function<void(const Response&)> onHead)
      : down_(down), onHead_(std::move(onHead)) {}
  Result<void> OnHead(Response& head) override {
    onHead_(head);
    return down_.OnHead(head);
  }
  Result<void> OnBody(std::string_view chunk) override { return down_.OnBody(chunk); }
  void OnTrailer(const HeaderMap& trailer) override { down_.OnTrailer(trailer); }

 private:
  ResponseSink& down_;
  std::function<void(const Response&)> onHead_;
};

}  // namespace

// The one request of its key and session on its way to the server. Identical requests
// that come meanwhile wait until it settles: once its answer is stored or confirmed, or
// known not to be kept, whichever comes first.
class HTTPCache::Lead {
 public:
  // Null when an identical request is already on its way.
  static std::unique_ptr<Lead> Take(HTTPCache& cache, const std::string& flightKey) {
    std::lock_guard lock(cache.flightMu_);
    auto [it, fresh] = cache.flights_.try_emplace(flightKey, nullptr);
    if (!fresh) return nullptr;
    it->second = std::make_shared<Flight>();
    return std::unique_ptr<Lead>(new Lead(cache, flightKey, it->second));
  }
  ~Lead() { Settle(); }

  // Settles with an answer the waiting requests may have as their own.
  void Share(const Response& head) {
    if (!flight_) return;
    {
      std::lock_guard lock(cache_.flightMu_);
      flight_->shared = head;
    }
    Settle();
  }
  Lead(const Lead&) = delete;
  Lead& operator=(const Lead&) = delete;

  void Settle() {
    if (!flight_) return;
    {
      std::lock_guard lock(cache_.flightMu_);
      flight_->done = true;
      auto it = cache_.flights_.find(key_);
      if (it != cache_.flights_.end() && it->second == flight_) cache_.flights_.erase(it);
    }
    flight_.reset();
    cache_.flightDone_.notify_all();
  }

 private:
  Lead(HTTPCache& cache, std::string key, std::shared_ptr<Flight> flight)
      : cache_(cache), key_(std::move(key)), flight_(std::move(flight)) {}

  HTTPCache& cache_;
  std::string key_;
  std::shared_ptr<Flight> flight_;
};

// Passes an answer on as it arrives and, when it may be kept, writes it to the store on
// the way. It is committed only when the whole body came.
class HTTPCache::StoringSink final : public ResponseSink {
 public:
  StoringSink(HTTPCache& cache, const Request& req, ResponseSink& down, SysTime requestTime,
              Lead* lead)
      : cache_(cache), req_(req), down_(down), requestTime_(requestTime), lead_(lead) {}

  Result<void> OnHead(Response& head) override {
    const SysTime responseTime = cache_.options_.Now();
    const std::string key = KeyFor(req_);
    if (WhyNotStorable(req_, head.Status, head.Header, responseTime)) {
      // What was kept for this request is outdated by any final answer, except a server
      // error, which may pass.
      if (head.Status >= 200 && head.Status < 500 && head.Status != 304)
        cache_.forget(key, SessionOf(req_));
    } else {
      CacheEntryMeta meta =
          cache_.metaFor(req_, head.Status, head.Header, requestTime_, responseTime);
      name_ = nameFor(key, meta);
      other_ = meta.Session.empty() ? privateName(SHA256Hex(key), SessionOf(req_)) : SHA256Hex(key);
      writer_ = cache_.store_->Create(name_, meta);
      // A decoded answer's length is only known once it has ended.
      expected_ = head.Uncompressed ? -1 : head.ContentLength;
    }
    if (!writer_) settle();
    return down_.OnHead(head);
  }

  Result<void> OnBody(std::string_view chunk) override {
    // The client first: storing never holds the answer back.
    auto r = down_.OnBody(chunk);
    if (!r) {
      writer_.reset();
      settle();
      return r;
    }
    if (writer_ && !writer_->Append(chunk)) {
      writer_.reset();
      settle();
    }
    return {};
  }

  void OnTrailer(const HeaderMap& trailer) override { down_.OnTrailer(trailer); }

  // The exchange is over: keep the answer only when it arrived whole.
  void Finish(bool whole) {
    if (!writer_) return;
    if (whole && (expected_ < 0 || writer_->BodySize() == static_cast<uint64_t>(expected_))) {
      if (writer_->Commit()) cache_.store_->Remove(other_);
    }
    writer_.reset();
    settle();
  }

 private:
  // Nothing will be kept (any more): requests waiting for this answer need not wait.
  void settle() {
    if (lead_) lead_->Settle();
  }

  HTTPCache& cache_;
  const Request& req_;
  ResponseSink& down_;
  SysTime requestTime_;
  std::unique_ptr<CacheStore::Writer> writer_;
  std::string name_;
  std::string other_;  // the entry of the other kind (shared or private) this one replaces
  int64_t expected_ = -1;
  Lead* lead_;
};

// Takes the server's answer to a conditional request: a 304 that confirms the stored
// answer is held for the cache to serve; any other answer goes on as a new one.
class HTTPCache::RevalidatingSink final : public ResponseSink {
 public:
  RevalidatingSink(HTTPCache& cache, const Request& req, ResponseSink& down,
                   const CacheEntryMeta& stored, SysTime requestTime, Lead* lead)
      : cache_(cache), stored_(stored), storing_(cache, req, down, requestTime, lead) {}

  Result<void> OnHead(Response& head) override {
    if (head.Status == 304) {
      if (ConfirmsStored(head.Header, stored_.Header)) {
        notModified_ = head;
        responseTime_ = cache_.options_.Now();
        return {};
      }
      unconfirmed_ = true;
      return Fail(Error("the server did not confirm the stored answer"));
    }
    passedOn_ = true;
    return storing_.OnHead(head);
  }
  Result<void> OnBody(std::string_view chunk) override {
    if (!passedOn_) return {};
    return storing_.OnBody(chunk);
  }
  void OnTrailer(const HeaderMap& trailer) override {
    if (passedOn_) storing_.OnTrailer(trailer);
  }
  void Finish(bool whole) {
    if (passedOn_) storing_.Finish(whole);
  }

  const std::optional<Response>& NotModified() const { return notModified_; }
  SysTime ResponseTime() const { return responseTime_; }
  bool Unconfirmed() const { return unconfirmed_; }

 private:
  HTTPCache& cache_;
  const CacheEntryMeta& stored_;
  StoringSink storing_;
  std::optional<Response> notModified_;
  SysTime responseTime_{};
  bool unconfirmed_ = false;
  bool passedOn_ = false;
};

HTTPCache::HTTPCache(HTTPCacheOptions options, std::shared_ptr<RoundTripper> next)
    : options_(std::move(options)), next_(std::move(next)) {
  if (!options_.Now) options_.Now = &std::chrono::system_clock::now;
  store_ =
      CacheStore::Open({options_.Dir, options_.MaxBytes, options_.MaxEntryBytes, options_.Log});
}

HTTPCache::~HTTPCache() = default;

std::string HTTPCache::KeyFor(const Request& req) {
  std::string key = "GET " + req.Target.Scheme + "://" + req.Target.Host + req.Target.RequestURI();
  if (!req.Host.empty() && req.Host != req.Target.Host) key += " host=" + req.Host;
  return key;
}

std::string HTTPCache::SessionOf(const Request& req) {
  std::string cookies;
  if (const auto* values = req.Header.Values("Cookie")) {
    for (const auto& v : *values) {
      if (!cookies.empty()) cookies += "; ";
      cookies += v;
    }
  }
  return SHA256Hex("cookie\n" + cookies);
}

std::string HTTPCache::nameFor(const std::string& key, const CacheEntryMeta& meta) {
  const std::string base = SHA256Hex(key);
  return meta.Session.empty() ? base : privateName(base, meta.Session);
}

void HTTPCache::forget(const std::string& key, const std::string& session) {
  const std::string base = SHA256Hex(key);
  store_->Remove(base);
  store_->Remove(privateName(base, session));
}

CacheEntryMeta HTTPCache::metaFor(const Request& req, int status, const HeaderMap& header,
                                  SysTime requestTime, SysTime responseTime, bool tied) const {
  CacheEntryMeta meta;
  meta.Key = KeyFor(req);
  meta.RequestTime = requestTime;
  meta.ResponseTime = responseTime;
  meta.Status = status;
  meta.Header = header;
  RemoveHopByHop(meta.Header);
  meta.Header.Del("Set-Cookie");
  meta.Header.Del("Set-Cookie2");
  const CacheDirectives cc = ParseCacheControl(meta.Header);
  // With cookies and no lifetime of its own, an answer is as likely one user's page as a
  // shared file: only what the server states fresh for everyone (max-age, Expires) is shared.
  const bool withCookies = req.Header.Values("Cookie") && !req.Header.Values("Cookie")->empty();
  const bool explicitLifetime = cc.MaxAge || meta.Header.Has("Expires");
  if (tied || cc.Private || (withCookies && !explicitLifetime)) meta.Session = SessionOf(req);
  for (const auto& name : VaryNames(meta.Header))
    meta.Vary.emplace_back(name, varyDigest(req.Header, name));
  return meta;
}

std::unique_ptr<CacheStore::Entry> HTTPCache::lookup(const Request& req, const std::string& key,
                                                     const std::string& session,
                                                     std::string& name) {
  const std::string base = SHA256Hex(key);
  for (const std::string& candidate : {privateName(base, session), base}) {
    std::unique_ptr<CacheStore::Entry> entry;
    // The index knows every entry this run made or found; asking it first spares a failed
    // open for most requests.
    if (store_->Contains(candidate)) entry = store_->Load(candidate);
    if (!entry) continue;
    const CacheEntryMeta& m = entry->Meta;
    if (m.Key != key) continue;
    const bool isPrivate = candidate.size() != base.size();
    if (isPrivate ? m.Session != session : !m.Session.empty()) continue;
    bool varyMatches = true;
    for (const auto& [field, digest] : m.Vary) {
      if (varyDigest(req.Header, field) != digest) {
        varyMatches = false;
        break;
      }
    }
    if (!varyMatches) continue;
    name = candidate;
    return entry;
  }
  return nullptr;
}

void HTTPCache::maybeReport() {
  if (options_.ReportEvery.count() <= 0 || !options_.Log) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = lastReport_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < options_.ReportEvery.count()) return;
  // One of the requests that arrive together reports.
  if (!lastReport_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  options_.Log("cache: " + std::to_string(store_->TotalBytes() / 1024) + " KB on disk");
}

Result<void> HTTPCache::RoundTrip(const Request& req, ResponseSink& sink,
                                  const RequestOptions& options) {
  maybeReport();
  if (!store_->Enabled() || options.FollowRedirects || options.NoBody)
    return next_->RoundTrip(req, sink, options);
  if (isUnsafe(req.Method)) return invalidateAfter(req, sink, options);
  if (ClientRevalidation(req)) return answerClient(req, sink, options);
  if (WhyPassThrough(req)) return next_->RoundTrip(req, sink, options);
  return roundTrip(req, sink, options, true);
}

Result<void> HTTPCache::confirmClient(const CacheEntryMeta& m, ResponseSink& sink,
                                      std::chrono::seconds age) {
  Response head;
  head.Status = 304;
  head.Header = NotModifiedFields(m.Header);
  head.Header.Set("Age", std::to_string(age.count()));
  head.ContentLength = 0;
  return sendHead(sink, head);
}

Result<void> HTTPCache::answerClient(const Request& req, ResponseSink& sink,
                                     const RequestOptions& options) {
  const std::string key = KeyFor(req);
  const std::string session = SessionOf(req);
  std::string name;
  if (auto entry = lookup(req, key, session, name)) {
    // A stored answer fresh enough for this request settles the client's conditions
    // without the server, as the server would have.
    const CacheEntryMeta& m = entry->Meta;
    if (auto age = servableAge(m, RequestDirectives(req.Header), options_.Now())) {
      if (!ClientCopyMatches(req.Header, m.Header)) return serve(*entry, sink, *age);
      return confirmClient(m, sink, *age);
    }
  }

  // The server decides, as the request came; identical ones at the same moment share its
  // 304, unless it sets cookies (those are for the one request that got them).
  std::string flightKey = "client\n" + key + "\n" + session;
  for (std::string_view field : {"If-None-Match", "If-Modified-Since"}) {
    flightKey += "\n";
    if (const auto* values = req.Header.Values(field)) {
      for (const auto& v : *values) flightKey += v + ",";
    }
  }
  std::unique_ptr<Lead> lead = Lead::Take(*this, flightKey);
  if (!lead) {
    if (auto shared = waitForFlight(flightKey, options)) return sendHead(sink, *shared);
    return next_->RoundTrip(req, sink, options);
  }
  std::optional<Response> notModified;
  HeadWatchingSink watching(sink, [&](const Response& head) {
    if (head.Status == 304 && !head.Header.Has("Set-Cookie") && !head.Header.Has("Set-Cookie2"))
      notModified = head;
  });
  auto r = next_->RoundTrip(req, watching, options);
  if (r && notModified) lead->Share(*notModified);
  return r;
}

Result<void> HTTPCache::roundTrip(const Request& req, ResponseSink& sink,
                                  const RequestOptions& options, bool mayWait) {
  const SysTime arrived = options_.Now();
  const CacheDirectives asked = RequestDirectives(req.Header);
  const std::string key = KeyFor(req);
  const std::string session = SessionOf(req);
  std::string name;
  auto entry = lookup(req, key, session, name);
  bool revalidating = false;
  if (entry) {
    const CacheEntryMeta& m = entry->Meta;
    if (auto age = servableAge(m, asked, arrived)) return serve(*entry, sink, *age);
    revalidating = !asked.OnlyIfCached && !ValidatorsFor(m.Header).empty();
  }
  if (!revalidating && asked.OnlyIfCached) {
    // Nothing usable without the network, and the client said not to use it.
    Response head;
    head.Status = 504;
    head.Header.Set("Content-Length", "0");
    head.ContentLength = 0;
    return sendHead(sink, head);
  }

  const std::string flightKey = key + "\n" + session;
  std::unique_ptr<Lead> lead = Lead::Take(*this, flightKey);
  if (!lead && mayWait) {
    waitForFlight(flightKey, options);
    // An answer stored or confirmed after this request came is as fresh as one fetched
    // for it; anything older is judged again, and then the request goes itself.
    std::string fresherName;
    auto fresher = lookup(req, key, session, fresherName);
    if (fresher && fresher->Meta.ResponseTime >= arrived) {
      const CacheEntryMeta& m = fresher->Meta;
      return serve(*fresher, sink,
                   CurrentAge(m.Header, m.RequestTime, m.ResponseTime, options_.Now()));
    }
    return roundTrip(req, sink, options, false);
  }
  if (revalidating) return revalidate(req, sink, options, std::move(entry), name, lead.get());
  return fetch(req, sink, options, lead.get());
}

std::optional<Response> HTTPCache::waitForFlight(const std::string& flightKey,
                                                 const RequestOptions& options) {
  auto limit = options_.MaxCollapsedWait;
  if (options.Timeout.count() > 0) limit = std::min(limit, options.Timeout);
  std::unique_lock lock(flightMu_);
  auto it = flights_.find(flightKey);
  if (it == flights_.end()) return std::nullopt;
  std::shared_ptr<Flight> flight = it->second;
  ++waiting_;
  const bool settled = flightDone_.wait_for(lock, limit, [&] { return flight->done; });
  --waiting_;
  if (!settled) return std::nullopt;
  return flight->shared;
}

size_t HTTPCache::RequestsWaiting() {
  std::lock_guard lock(flightMu_);
  return waiting_;
}

Result<void> HTTPCache::fetch(const Request& req, ResponseSink& sink, const RequestOptions& options,
                              Lead* lead) {
  StoringSink storing(*this, req, sink, options_.Now(), lead);
  auto r = next_->RoundTrip(req, storing, options);
  storing.Finish(r.has_value());
  return r;
}

Result<void> HTTPCache::serve(const CacheStore::Entry& entry, ResponseSink& sink,
                              std::chrono::seconds age) {
  Response head = servedHead(entry.Meta.Status, entry.Meta.Header, entry.BodySize(), age);
  if (auto r = sendHead(sink, head); !r) return r;
  return sendBody(entry, sink, nullptr);
}

Result<void> HTTPCache::revalidate(const Request& req, ResponseSink& sink,
                                   const RequestOptions& options,
                                   std::unique_ptr<CacheStore::Entry> entry,
                                   const std::string& entryName, Lead* lead) {
  const SysTime requestTime = options_.Now();
  Request conditional = req;
  for (const auto& [field, value] : ValidatorsFor(entry->Meta.Header))
    conditional.Header.Set(field, value);
  RevalidatingSink checking(*this, req, sink, entry->Meta, requestTime, lead);
  auto r = next_->RoundTrip(conditional, checking, options);
  if (checking.Unconfirmed()) {
    // A 304 for some other version: the stored body cannot be used, so ask plainly.
    store_->Remove(entryName);
    return fetch(req, sink, options, lead);
  }
  if (!checking.NotModified()) {
    checking.Finish(r.has_value());
    return r;
  }

  const Response& notModified = *checking.NotModified();
  const SysTime responseTime = checking.ResponseTime();
  const int status = entry->Meta.Status;
  HeaderMap updated = UpdatedHeader(entry->Meta.Header, notModified.Header);
  // Cookies set by the 304 reach the client (and so the jar) but are never kept.
  HeaderMap passed = updated;
  if (const auto* cookies = notModified.Header.Values("Set-Cookie")) {
    for (const auto& c : *cookies) passed.Add("Set-Cookie", c);
  }

  std::unique_ptr<CacheStore::Writer> copy;
  std::string newName;
  // Judged without the 304's cookies: they refresh the session, not the stored answer,
  // and are not kept either way.
  if (WhyNotStorable(req, status, updated, responseTime)) {
    store_->Remove(entryName);
  } else {
    // A body kept for these cookies stays theirs, whatever the 304 says of it.
    CacheEntryMeta meta =
        metaFor(req, status, updated, requestTime, responseTime, !entry->Meta.Session.empty());
    newName = nameFor(KeyFor(req), meta);
    copy = store_->Create(newName, meta);
  }

  const auto age = CurrentAge(updated, requestTime, responseTime, options_.Now());
  Response head = servedHead(status, std::move(passed), entry->BodySize(), age);
  if (auto h = sendHead(sink, head); !h) return h;
  if (auto sent = sendBody(*entry, sink, &copy); !sent) return sent;
  if (copy && copy->Commit() && newName != entryName) store_->Remove(entryName);
  return {};
}

Result<void> HTTPCache::invalidateAfter(const Request& req, ResponseSink& sink,
                                        const RequestOptions& options) {
  HeadWatchingSink watching(sink, [&](const Response& head) {
    if (head.Status < 200 || head.Status >= 400) return;
    auto drop = [&](const URL& target, const std::string& host) {
      Request get;
      get.Target = target;
      get.Host = host;
      store_->RemoveWithPrefix(SHA256Hex(KeyFor(get)));
    };
    drop(req.Target, req.Host);
    // The places the answer names as changed, when they are on the same server.
    for (std::string_view field : {"Location", "Content-Location"}) {
      std::string_view value = head.Header.Get(field);
      if (value.empty()) continue;
      auto ref = ParseURL(value);
      if (!ref) continue;
      URL target = req.Target.ResolveReference(*ref);
      target.Fragment.clear();
      target.RawFragment.clear();
      if (target.Scheme == req.Target.Scheme && target.Host == req.Target.Host)
        drop(target, req.Host);
    }
  });
  return next_->RoundTrip(req, watching, options);
}

}  // namespace vestrel::http
