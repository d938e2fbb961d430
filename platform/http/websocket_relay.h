#pragma once
// WebSocket through the local origin: an upgrade the handler chain accepts is carried to
// the service's address of the same path, and the two connections are then joined frame
// for frame until either ends.
//
// Frames pass as they came: fragments stay fragments, pings and pongs go to the other end
// (which answers them itself), Close frames keep their code and reason, and a page's
// frames keep the page's own mask. Nothing is inflated or deflated on the way: extensions
// (permessage-deflate included) are negotiated between the page and the service, so the
// relay holds no compression state and never expands a message in memory. What the relay
// checks is what it must know to stay in step: frame lengths, who masks, the message-size
// limit, and the Close frames that end a connection.
//
// Back-pressure: one read of at most 64 KiB per direction at a time, the next only once
// the other side has taken the last; a reader that stops reading stops the writer at the
// other end through TCP, and the relay's memory per socket stays a few buffers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/response_head.h"

namespace vestrel::http {

// Close codes the relay sends itself (RFC 6455, section 7.4.1). 1006 is never sent: a
// side that goes away without a Close frame is answered by closing the other connection
// without one, which its end reports as 1006.
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseTooBig = 1009;

// Whether a request asks for a WebSocket: Upgrade "websocket" and "upgrade" in Connection.
bool IsWebSocketUpgrade(const HeaderMap& header);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

// Every socket a relay holds open, for the code that must end them together: the app when
// it quits or the service goes offline. Safe to use from any thread.
class WebSocketRegistry {
 public:
  using Closer = std::function<void(uint16_t code, std::string reason)>;

  // Ends every open socket: each side gets a Close frame with code and reason where it is
  // between frames (else its connection is cut: 1006), and the connections end once both
  // sides have answered or a second has passed. Returns at once.
  void CloseAll(uint16_t code = kCloseGoingAway, const std::string& reason = {});
  size_t Open() const;

  // For the relay: a socket's way to be closed, until Remove.
  uint64_t Add(Closer closer);
  void Remove(uint64_t id);

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Closer> open_;
};

struct WebSocketRelayOptions {
  // The request as it would be forwarded as a plain request: given the page's request
  // (Target is its path and query), it leaves Target the service's http(s) URL, Host the
  // service's, and the fields as the service must see them (cookies, Origin and so on).
  std::function<void(Request&)> Rewrite;
  // Sees the service's answer (101 or a refusal) before the page does, with the fields as
  // they came; what it leaves in Header is what the page gets (Set-Cookie taken out).
  std::function<void(Response&)> ModifyResponse;
  // The service gave no answer (name, connection, proxy, TLS, no head in time): what the
  // page gets instead. Unset: 502.
  std::function<void(ResponseWriter&, const Error&)> ErrorHandler;
  // May be null: then nothing but the sockets' own ends closes them.
  WebSocketRegistry* Registry = nullptr;
  // A message (all of its frames) larger than this, counted as it travels (compressed
  // where the two ends compress), ends the socket with 1009 on both sides.
  uint64_t MaxMessageBytes = uint64_t{32} << 20;
  // From the start of the connection to the service's answer head.
  std::chrono::milliseconds HandshakeTimeout{15000};
  // The certificate store for wss (the system bundle unless a test says otherwise).
  std::string CAFile = "/etc/ssl/certs/ca-certificates.crt";
};

// Serves WebSocket upgrades. Thread-safe; ServeHTTP blocks for the socket's whole life on
// the connection's own thread.
class WebSocketRelay {
 public:
  explicit WebSocketRelay(WebSocketRelayOptions opts);
  ~WebSocketRelay();
  WebSocketRelay(const WebSocketRelay&) = delete;
  WebSocketRelay& operator=(const WebSocketRelay&) = delete;

  // Answers a request for which IsWebSocketUpgrade holds: 400 for a malformed one, 426 for
  // a version other than 13, 501 where the server offers no takeover, the service's own
  // status for its refusal, or 101 and the relayed socket.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Follows the frames of one direction as its bytes pass, in pieces of any size.
class WebSocketFrameScanner {
 public:
  enum class Verdict { Ok, TooBig, BadFrame };
  struct Step {
    size_t Pass = 0;  // bytes of the piece that may go on (all of them unless refused)
    Verdict Is = Verdict::Ok;
    // After Pass bytes, the far side stands between frames (a Close may be sent there).
    bool BoundaryAfterPass = true;
  };

  // masked: frames of this direction must be masked (a client's) or must not be.
  WebSocketFrameScanner(bool masked, uint64_t maxMessage) : masked_(masked), max_(maxMessage) {}

  // Stops at the first frame it refuses: nothing of that frame passes.
  Step Feed(std::string_view bytes);
  bool AtBoundary() const { return payloadLeft_ == 0 && headerGot_ == 0; }
  bool SawClose() const { return sawClose_; }

 private:
  bool masked_;
  uint64_t max_;
  unsigned char header_[14] = {};
  size_t headerGot_ = 0;
  uint64_t payloadLeft_ = 0;
  uint64_t message_ = 0;
  bool sawClose_ = false;
};

// A Close frame as an endpoint sends it: masked with a random key for a client's side.
std::string CloseFrame(uint16_t code, std::string_view reason, bool masked);

}  // namespace vestrel::http
