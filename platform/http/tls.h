#pragma once
// The server side of TLS for http::Server: a context made from a certificate and key held
// in memory, and one connection's stream over a non-blocking socket. Non-blocking so that
// every wait is a poll the caller bounds (a peer that trickles a record byte by byte
// cannot hold a read past its deadline) and so that one thread can drive both directions
// of a connection (the HTTP/2 loop, the bridge of a taken-over connection).

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/fd.h"
#include "platform/base/result.h"
#include "platform/http/tls_identity.h"

struct ssl_st;
struct ssl_ctx_st;

namespace vestrel::http {

namespace tls {

using Clock = std::chrono::steady_clock;

// The protocols offered in ALPN, in our order of preference.
inline constexpr const char* kAlpnH2 = "h2";
inline constexpr const char* kAlpnHttp11 = "http/1.1";

class Context {
 public:
  // TLS 1.2 and later; ALPN picks h2 when the client offers it, else http/1.1, else none.
  static Result<std::shared_ptr<Context>> FromIdentity(const TlsIdentity& id);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ssl_ctx_st* get() const { return ctx_; }

 private:
  explicit Context(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

class Stream {
 public:
  // fd: a connected socket, made non-blocking here; the caller keeps owning it.
  Stream(const Context& ctx, int fd);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int Fd() const { return fd_; }
  Result<void> Handshake(Clock::time_point deadline);
  // The protocol ALPN chose; empty when the client offered none.
  std::string Alpn() const;

  // Blocking use, as the HTTP/1.1 connection reads and writes. Recv: the byte count, 0 at
  // the end of the stream, -1 with errno set (ETIMEDOUT past the deadline).
  ssize_t Recv(char* dst, size_t cap, Clock::time_point deadline);
  std::error_code SendAll(const iovec* iov, int count);
  // Says we are done sending (close_notify), without waiting for the peer's.
  void CloseNotify();

  // Non-blocking use. Want*: try again once the socket is readable / writable.
  enum class Io { Done, WantRead, WantWrite, End, Failed };
  Io ReadSome(char* dst, size_t cap, size_t& got);
  Io WriteSome(const char* src, size_t len, size_t& put);
  // Decrypted bytes held inside, which no poll of the socket would announce.
  bool Buffered() const;

 private:
  // Waits until the socket is ready for what want asks; false past the deadline or when
  // the socket failed.
  bool wait(Io want, Clock::time_point deadline);

  ssl_st* ssl_ = nullptr;
  int fd_;
};

// A connection taken over on TLS: the handler gets a plain socket (one end of a socket
// pair) and a thread of ours carries its bytes through the TLS stream both ways, so what
// takes a connection over never needs to know whether it was TLS.
class Bridge {
 public:
  static Result<std::unique_ptr<Bridge>> Start(Stream& stream);
  // Closes the handler's end and waits for the thread: what the handler wrote is still
  // delivered, for a bounded time.
  ~Bridge();
  int HandlerFd() const { return handlerEnd_.get(); }

 private:
  Bridge() = default;
  void pump();

  Stream* stream_ = nullptr;
  vestrel::Fd handlerEnd_, ourEnd_;
  std::thread thread_;
};

}  // namespace tls
}  // namespace vestrel::http
