#pragma once
// An HTTP/1.1 server for loopback use: each connection is served on its own thread with
// blocking I/O, so a handler may block (forward to a backend, stream a long answer) without
// holding up anyone else.
//
// What a handler sees: Method as received, RequestURI as received, Target parsed from it,
// every header field in order of arrival, Host, RemoteAddr ("ip:port"), ContentLength
// (-1 for a chunked body) and Body, a stream read from the socket as the handler asks
// (null when the request has none). The body may not be touched after the handler returns.
//
// What the peer sees: each Write goes to the socket at once. With a Content-Length set by
// the handler the body is sent as declared; without it, as chunks (HTTP/1.1) or until the
// connection closes (HTTP/1.0). A handler that returns without writing answers with an
// empty body. Connections are kept alive unless the request or the handler says otherwise.
//
// Upgrades (WebSocket): a request that asks for one carries Request::Takeover, with which
// the handler may take the connection over (platform/http/upgrade.h) and serve the new
// protocol on it on the connection's thread until it returns. Without taking it, the
// handler answers as for any request.
//
// With ServerOptions::Tls every connection is TLS (1.2 or later), and ALPN offers h2 and
// http/1.1. On http/1.1, or when the client offers no ALPN, everything above holds over
// the TLS stream; a taken-over connection is handed to the handler as a plain socket whose
// bytes the server carries through TLS. On h2 (platform/http/h2_session.h) each stream's
// request goes to the handler on a thread of its own, with the same Request and
// ResponseWriter, and Takeover null. RemoteAddr is the TCP peer either way.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/tls_identity.h"

namespace vestrel::http {

struct ServerOptions {
  // Time allowed for a request's whole header, counted from when the server starts waiting
  // for it (on a kept-alive connection: from the end of the previous answer). A peer that
  // passes it is disconnected. Zero: no limit.
  std::chrono::milliseconds HeaderTimeout{0};
  // A connection waiting this long for its next request (or its first) is closed. Zero:
  // no limit.
  std::chrono::milliseconds IdleTimeout{0};
  // A request whose header is larger is answered 431 and the connection closed.
  size_t MaxHeaderBytes = 1 << 20;
  // Serve HTTPS with this identity. The TLS handshake counts against HeaderTimeout (and
  // IdleTimeout) of the first request; Listen fails when the identity is not usable.
  std::optional<TlsIdentity> Tls = {};
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  // Shuts down at once if still running, then waits for every handler to return: a
  // handler that never returns holds up the destructor.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. host is an IP address or a name ("127.0.0.1", "::1", "localhost");
  // port 0 picks a free port. Returns the bound port.
  Result<uint16_t> Listen(const std::string& host, uint16_t port);
  // Starts accepting on a background thread and returns at once.
  Result<void> Start();
  // The bound port, 0 before Listen.
  uint16_t Port() const;
  // Stops accepting and closes the listener, closes idle connections at once and lets the
  // requests in progress finish, then closes their connections. When the deadline passes,
  // the remaining connections are cut off and Shutdown returns shortly after, even if a
  // handler is still running (it is then waited for by the destructor). Safe to call more
  // than once; the server cannot be started again.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::http
