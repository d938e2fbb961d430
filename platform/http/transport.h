#pragma once
// The client side of HTTP: sends one request and streams the answer back as it arrives.
// One Transport is meant to be shared by a whole process; any number of threads may send
// through it at once, each blocking on its own request. All of a Transport's exchanges run
// on one thread of its own over one pool of connections: https origins get HTTP/2 with
// every concurrent request on one connection, http origins keep-alive connections used
// again by the next request. The caller's thread gets the answer's callbacks; a slow
// reader pauses its exchange instead of letting the answer pile up in memory. Proxies
// come from the desktop's settings (environment, PAC, desktop configuration) per URL.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "platform/base/result.h"
#include "platform/http/header_map.h"
#include "platform/http/request.h"
#include "platform/http/response_head.h"
#include "platform/http/url.h"

namespace vestrel::http {

// Where an exchange failed. Errors from RoundTrip carry one of these as their code, so a
// caller can tell "no answer at all" from "the answer broke off" with err.Is(...).
enum class TransportFailure {
  NoResponse = 1,  // refused, DNS, TLS, timeout, or the exchange failed before the head
  BrokeOff,        // the head was delivered, then the body stream failed
  Stopped,         // a ResponseSink callback returned an error; that error is the cause
};
const std::error_category& TransportCategory();
std::error_code make_error_code(TransportFailure f);

// Per-request choices. The defaults suit a proxy: no overall limit, no redirects.
struct RequestOptions {
  // Limit for the whole exchange, body included; zero means none.
  std::chrono::milliseconds Timeout{0};
  // Redirects are answers like any other unless asked for. Following is meant for
  // requests without a body.
  bool FollowRedirects = false;
  int MaxRedirects = 10;
  // Read no body from the answer. Always so for HEAD; with another method the body of
  // the answer is skipped.
  bool NoBody = false;
};

struct TransportOptions {
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // Idle connections kept for reuse; beyond this, the least recently used are closed.
  size_t MaxIdleHandles = 64;
  // Connections unused this long are not used again, so their sockets do not linger.
  std::chrono::seconds MaxIdleTime{std::chrono::seconds(90)};
};

// Receives one answer. Returning an error from any callback stops the exchange; that
// error comes back from RoundTrip as the cause of a TransportFailure::Stopped error.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // The final head; interim 1xx answers are not passed on. Called at most once.
  virtual Result<void> OnHead(Response& head) = 0;
  // Body bytes as they arrive, never before OnHead.
  virtual Result<void> OnBody(std::string_view chunk) = 0;
  // After the last body chunk, when the answer carried trailers.
  virtual void OnTrailer(const HeaderMap& trailer) { (void)trailer; }
};

// A whole answer held in memory, for small answers (health checks, API calls).
struct FetchedResponse {
  Response Head;
  std::string Body;
};

// Anything that can carry one exchange to a server and back: the transport itself, or a
// layer in front of it (a cache) that answers some requests on its own.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // As Transport::RoundTrip below.
  virtual Result<void> RoundTrip(const Request& req, ResponseSink& sink,
                                 const RequestOptions& options = {}) = 0;
};

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The process-wide transport, for callers that have no reason to keep their own.
  static std::shared_ptr<Transport> Default();

  // Sends req to req.Target (an absolute http or https URL) and streams the answer into
  // sink. Exactly req.Header is sent: a name present with no values sends nothing, Host
  // comes from req.Host when set, Content-Length or chunked framing follows
  // req.ContentLength. User information in req.Target is not sent: credentials go in an
  // Authorization field. Without Accept-Encoding and Range in req, gzip is asked for and
  // decoded here (see Response::Uncompressed); with its own Accept-Encoding the answer is
  // passed on as it came. Blocks until the exchange is over; the body is read from
  // req.Body as the upload needs it.
  Result<void> RoundTrip(const Request& req, ResponseSink& sink,
                         const RequestOptions& options = {}) override;

  // RoundTrip that collects the body; an answer longer than maxBody is an error.
  Result<FetchedResponse> Fetch(const Request& req, const RequestOptions& options = {},
                                size_t maxBody = size_t{8} << 20);

  // Starts reading the proxy settings for the origin of target (scheme and host) in the
  // background, so that its first request does not wait for them.
  void Prepare(const URL& target);

  // Closes every idle connection; requests in flight are not touched. With exchanges in
  // flight, the idle connections close once the last of them has ended.
  void CloseIdleConnections();

  // New connections opened so far (each TCP connect, proxy tunnels included), for
  // measuring how well connections are shared.
  uint64_t ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::http

namespace std {
template <>
struct is_error_code_enum<vestrel::http::TransportFailure> : true_type {};
}  // namespace std
