#pragma once
// A private HTTP cache in front of a transport: answers a request from disk while the
// stored answer is fresh, asks the server to confirm a stale one (If-None-Match,
// If-Modified-Since) and serves the stored body on 304, and keeps what the server allows
// to be kept while passing it on as it arrives.
//
// It is private: it serves one user's app. Answers the server marks private are tied to
// the credentials they were fetched with: their key holds a digest of the request's
// Cookie field, so after a sign-out or with another account's cookies they are never
// found again. So are answers fetched with cookies that state no lifetime of their own
// (personal pages often carry only Last-Modified), and a tied answer stays tied whatever
// a later 304 says. It never keeps an answer that sets cookies, an answer to a request with
// Authorization, partial content, an answer with "Vary: *" or no-store; ranges, requests
// with conditions of their own and requests with a body pass through untouched.
//
// Identical requests that would go to the server at the same time go once: the others wait
// for that exchange and take what it stored or confirmed, which is as fresh as an answer
// of their own would be. A page that uses one file many times (an icon sheet) costs one
// exchange, not one per use.
//
// The cache hides no failure: when the server cannot be reached for a stale answer, the
// request fails as it would without the cache.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/cache_store.h"
#include "platform/http/transport.h"

namespace vestrel::http {

struct HTTPCacheOptions {
  std::string Dir;  // empty: no cache, every request passes through
  uint64_t MaxBytes = uint64_t{256} << 20;
  uint64_t MaxEntryBytes = uint64_t{32} << 20;
  std::function<SysTime()> Now = &std::chrono::system_clock::now;
  std::function<void(std::string_view)> Log;
  // How long a request waits for an identical one already on its way to the server
  // before it goes itself; bounds the wait behind a large or slow answer.
  std::chrono::milliseconds MaxCollapsedWait{std::chrono::seconds(20)};
  // At most this often, on a request, a Log line with what the disk keeps, so that a long
  // run's log shows whether it grows. Zero: never.
  std::chrono::seconds ReportEvery{0};
};

class HTTPCache final : public RoundTripper {
 public:
  HTTPCache(HTTPCacheOptions options, std::shared_ptr<RoundTripper> next);
  ~HTTPCache() override;
  HTTPCache(const HTTPCache&) = delete;
  HTTPCache& operator=(const HTTPCache&) = delete;

  Result<void> RoundTrip(const Request& req, ResponseSink& sink,
                         const RequestOptions& options = {}) override;

  // False once the folder turned out unusable (or there is none): all requests pass.
  bool Enabled() const { return store_->Enabled(); }
  CacheStore& Store() { return *store_; }
  // Requests waiting now for an identical one on its way to the server.
  size_t RequestsWaiting();

  // The key an answer to req is stored under: method, URL (without fragment or user
  // information) and, when it differs from the URL's, the Host sent.
  static std::string KeyFor(const Request& req);
  // The digest of the credentials a private answer is tied to: the Cookie fields sent.
  static std::string SessionOf(const Request& req);

 private:
  class StoringSink;
  class RevalidatingSink;
  class Lead;
  struct Flight {
    bool done = false;
    // A 304 the server sent to a client's own conditions, which identical requests that
    // waited for it may have as well.
    std::optional<Response> shared;
  };
  friend class Lead;

  Result<void> roundTrip(const Request& req, ResponseSink& sink, const RequestOptions& options,
                         bool mayWait);
  // Waits until the exchange under flightKey settles, or for at most MaxCollapsedWait;
  // what it shared, if anything.
  std::optional<Response> waitForFlight(const std::string& flightKey,
                                        const RequestOptions& options);
  Result<void> answerClient(const Request& req, ResponseSink& sink, const RequestOptions& options);
  // The 304 that settles a client's conditions with the stored answer m.
  static Result<void> confirmClient(const CacheEntryMeta& m, ResponseSink& sink,
                                    std::chrono::seconds age);
  Result<void> fetch(const Request& req, ResponseSink& sink, const RequestOptions& options,
                     Lead* lead);
  Result<void> revalidate(const Request& req, ResponseSink& sink, const RequestOptions& options,
                          std::unique_ptr<CacheStore::Entry> entry, const std::string& entryName,
                          Lead* lead);
  Result<void> serve(const CacheStore::Entry& entry, ResponseSink& sink, std::chrono::seconds age);
  Result<void> invalidateAfter(const Request& req, ResponseSink& sink,
                               const RequestOptions& options);
  // The stored answer for req that it may be given, with the name it is stored under.
  std::unique_ptr<CacheStore::Entry> lookup(const Request& req, const std::string& key,
                                            const std::string& session, std::string& name);
  // tied: the body was kept for req's credentials before (a 304 updates it), and stays so.
  CacheEntryMeta metaFor(const Request& req, int status, const HeaderMap& header,
                         SysTime requestTime, SysTime responseTime, bool tied = false) const;
  static std::string nameFor(const std::string& key, const CacheEntryMeta& meta);
  void forget(const std::string& key, const std::string& session);

  HTTPCacheOptions options_;
  std::shared_ptr<RoundTripper> next_;
  std::shared_ptr<CacheStore> store_;
  // Exchanges on their way to the server, by key and session; a request finding its own
  // there waits on flightDone_ instead of asking again.
  std::mutex flightMu_;
  std::condition_variable flightDone_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  size_t waiting_ = 0;
  std::atomic<int64_t> lastReport_{0};  // steady clock, seconds; 0: none yet
  void maybeReport();
};

}  // namespace vestrel::http
