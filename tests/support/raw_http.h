#pragma once
// An HTTP/1.1 client that shows the bytes: it writes exactly what the test gives it and
// reads answers by hand, so a test can tell a well-formed answer from one that merely
// parses, and control method, target and pacing the way a browser or a hostile peer would.
// Over plain TCP or over TLS (for an https server, such as the window's origin), the same
// bytes either way.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header_map.h"
#include "tests/support/ports.h"

struct ssl_st;

namespace vestrel::testing {

// A TLS client's side of the handshake: whom it trusts, what it offers.
struct TlsOptions {
  // The one certificate (PEM) the server must prove itself with, for 127.0.0.1; empty: the
  // test process's shared identity (tls_identity.h).
  std::string TrustedPem;
  // The protocol offered by ALPN; empty: none offered.
  std::string Alpn = "http/1.1";
};

// A TLS session over the connected socket fd (which stays the caller's), as opts say; null
// when the handshake failed or the server's certificate is not the trusted one. Reads and
// writes block for as long as the socket's own timeouts allow. Free it with SSL_free (a
// Wire of ws_peer.h takes it over).
ssl_st* TlsHandshake(int fd, const TlsOptions& opts = {});

struct RawResponse {
  bool Complete = false;  // a whole answer: head, and the body its framing announced
  int Status = 0;
  std::string Head;  // status line and fields, through the blank line, as received
  std::vector<std::pair<std::string, std::string>> Fields;  // as received, in order
  http::HeaderMap Header;                                   // the fields HTTP accepts as such
  std::string RawBody;  // body bytes as received, framing included
  std::string Body;     // with chunked framing removed
  std::string Error;

  // First value of a field, any case; empty when absent.
  std::string Field(std::string_view name) const;
  size_t Count(std::string_view name) const;
};

// Status and fields of a head (through the blank line); false without a status line or
// with a field line that has no colon (its fields are kept all the same).
bool ParseHead(const std::string& head, RawResponse& r);

// One answer off raw bytes that end where the server closed the connection.
RawResponse ParseResponse(const std::string& raw);

// One connection to 127.0.0.1:port; every read and write gives up after patience.
class RawConn {
 public:
  explicit RawConn(uint16_t port, std::chrono::seconds patience = std::chrono::seconds(5));
  // The same over TLS: connected once the handshake is done.
  RawConn(uint16_t port, const TlsOptions& tls,
          std::chrono::seconds patience = std::chrono::seconds(5));
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  void Close();
  // The socket; over TLS, bytes written or read on it directly bypass the session.
  int Fd() const { return fd_; }
  uint16_t LocalPort() const;
  // The protocol the server chose by ALPN; empty over plain TCP or when it chose none.
  std::string Alpn() const;

  bool Send(std::string_view bytes);
  // Whether any answer byte (or the close) arrives within wait.
  bool Readable(std::chrono::milliseconds wait);

  // Received and not yet taken by ReadResponse.
  const std::string& Pending() const { return data_; }
  bool ReadUntil(std::string_view needle);
  // Until at least n bytes are pending (for framed protocols: HTTP/2, WebSocket); false when
  // the connection ended or the patience ran out first.
  bool ReadAtLeast(size_t n);
  // Takes the first n pending bytes (fewer when fewer are pending).
  std::string Take(size_t n);
  // True when the server closed the connection (end of stream or reset) before the
  // patience ran out; everything received on the way is kept in Pending().
  bool ReadToClose();
  // The next answer on the connection, framed by its head (a HEAD request's answer has
  // no body).
  std::optional<RawResponse> ReadResponse(bool headRequest = false);
  // The one answer to a request sent with "Connection: close": everything up to the
  // close; nothing when the connection failed first or no head came.
  std::optional<RawResponse> ReadAnswerToClose();

 private:
  bool readMore();

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  bool failed_ = false;
  std::string data_;
};

// Sends request as is (on a thread of its own, so a server that answers before reading
// it all is seen) and reads until the server closes the connection or the wait is over;
// the request should ask for "Connection: close".
RawResponse Exchange(uint16_t port, std::string_view request,
                     std::chrono::milliseconds wait = std::chrono::seconds(30));

// Exchange over TLS: the handshake as tls says (a failed one is an answer with Status 0 and
// Error saying so), then the request as is, the answer read until the server closes the
// connection or the wait is over. On the connected socket fd, which it closes when done
// (for a socket made by another user's program, say), or on a connection to port.
RawResponse TlsExchangeOn(int fd, std::string_view request, const TlsOptions& tls = {},
                          std::chrono::milliseconds wait = std::chrono::seconds(30));
RawResponse TlsExchange(uint16_t port, std::string_view request, const TlsOptions& tls = {},
                        std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace vestrel::testing
