/*
 * Serves HTTP/1.x over sockets with one thread per connection, and hands TLS connections that
 * negotiate HTTP/2 to ServeH2. An accept thread files new sockets in a list of ConnSlot and starts
 * their threads; there Conn loops over parsing a request, running the handler and finishing the
 * answer. ConnWriter frames what the handler writes, while ConnBody pulls the body through the
 * same parser and buffer. Calls go Listen, Start, Shutdown, and a shut-down server cannot be
 * started again. Shutdown and the connection threads meet through an atomic state per connection,
 * the stopping flag, and mu_, which guards the list and the live count.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/base/fd.h"
#include "platform/base/owner.h"
#include "platform/http/field_list.h"
#include "platform/http/h2_session.h"
#include "platform/http/server_fields.h"
#include "platform/http/status.h"
#include "platform/http/tls.h"
#include "platform/http/upgrade.h"
#include "platform/http/url.h"

namespace vestrel::http {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The largest time point stands for no limit, so std::min with a real deadline picks the real one
// without a special case.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Bytes asked of the socket per read; large enough that a big upload costs few calls.
constexpr size_t kReadChunk = 64 * 1024;
// A handler that leaves more than this of a request body unread costs the connection
// rather than the time to read and discard the rest.
constexpr uint64_t kMaxDrain = 256 * 1024;
// A connection closed while the peer may still be sending is read from for this long
// after our last byte, so the peer's unread data does not turn the close into a reset
// that destroys the answer we just sent.
constexpr auto kLingerTime = 250ms;
// After Shutdown cuts connections off, how long it waits for their threads to notice.
constexpr auto kForceGrace = 200ms;

#ifdef MSG_NOSIGNAL
// Sending to a connection the peer has closed would otherwise raise SIGPIPE, whose default action
// ends the process. With the flag, sendmsg fails with EPIPE and sendAll returns that as an
// ordinary error.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on every socket instead
#endif

constexpr std::string_view kCRLF = "\r\n";
// A chunk of size zero followed by an empty trailer section: the end mark of a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Connection states, for Shutdown to tell idle connections from busy ones.
constexpr int kIdle = kConnIdle;
constexpr int kActive = kConnActive;
constexpr int kClosing = kConnClosing;

void setCloexec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void setNoSigpipe([[maybe_unused]] int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Turns an absolute deadline into poll's timeout: -1 waits for ever, 0 means the deadline has
// passed.
int pollTimeoutMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, because 0 is read as expired: with 0.4 ms left this gives 1, where rounding down
  // would end the wait early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A wait longer than an int can hold is cut to INT_MAX; recvSome's loop then works out the rest
  // and polls again.
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Reads what the socket has, waiting no later than deadline: the byte count, 0 at the end
// of the stream, or -1 with errno set (ETIMEDOUT once the deadline passed). A deadline
// covers the wait as a whole, however the bytes trickle in across calls.
ssize_t recvSome(int fd, char* dst, size_t cap, Clock::time_point deadline) {
  if (deadline != kNoDeadline) {
    for (;;) {
      // Worked out afresh on each pass from the fixed deadline, so signals that interrupt poll
      // cannot stretch the total wait.
      int ms = pollTimeoutMs(deadline);
      if (ms == 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      // Hang-ups and socket errors also make poll return a positive count; the recv below then
      // reports them as end of stream or errno.
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return -1;
    }
  }
  for (;;) {
    ssize_t n = ::recv(fd, dst, cap, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes all of iov; the array is consumed in the process.
std::error_code sendAll(int fd, iovec* iov, int count) {
  // Empty leading entries are skipped first, so a list with nothing to send returns without a
  // system call.
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd, &msg, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    auto left = static_cast<size_t>(n);
    // A short write may end inside an entry. With lengths 10 and 5 and 12 bytes sent, the first
    // entry is dropped, left becomes 2, and the second is moved on by 2 with 3 bytes still to go.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

// iovec has no const form; the cast is sound because sendmsg reads the bytes and does not change
// them. The entry borrows the text, which must outlive the send.
iovec iovOf(std::string_view s) {
  return {const_cast<char*>(s.data()), s.size()};
}

// Whether a comma-separated header value list holds token (any case).
bool hasToken(const std::vector<std::string>* values, std::string_view token) {
  if (!values) return false;
  for (std::string_view v : *values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      if (HeaderMap::EqualFold(TrimOWS(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

void appendNumber(std::string& out, uint64_t n, int base = 10) {
  // The largest 64-bit value takes 20 decimal digits or 16 hexadecimal ones, so to_chars cannot
  // run out of room in these bases and its error is ignored.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  (void)ec;
  out.append(digits, end);
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  std::string out;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    port = ntohs(a.sin6_port);
    out.append("[").append(host).append("]");
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    port = ntohs(a.sin_port);
    out.append(host);
  }
  out.push_back(':');
  appendNumber(out, port);
  return out;
}

// Feeds a request's header straight into a Request and its body into whatever buffer the
// current Body::Read offers, so no message container sits in between.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // Must be set before body bytes are parsed. Clearing it afterwards with a null pointer and zero
  // capacity keeps the parser from writing into a caller's buffer that may be gone.
  void setSink(char* dst, size_t cap) {
    dst_ = dst;
    cap_ = cap;
    got_ = 0;
  }
  size_t sinkGot() const { return got_; }

  int version = 11;
  int hostFields = 0;
  bool badHeader = false;          // a field HeaderMap refuses
  bool unsupportedCoding = false;  // a transfer coding other than chunked alone
  bool expectContinue = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int ver,
                       boost::beast::error_code&) override {
    req_.Method.assign(method.data(), method.size());
    req_.RequestURI.assign(target.data(), target.size());
    version = ver;
  }
  void on_response_impl(int, boost::beast::string_view, int,
                        boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (headerDone_) return;  // trailers of a chunked body are not passed on
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    // The refusal is recorded apart from the parser's error so that serveOne can answer "invalid
    // header field" rather than the general "malformed request".
    if (!req_.Header.Add(n, v)) {
      badHeader = true;
      ec = bhttp::error::bad_field;
      return;
    }
    switch (f) {
      case bhttp::field::host:
        ++hostFields;
        break;
      case bhttp::field::transfer_encoding:
        // A value such as "gzip, chunked" sets the flag too, since the handler would otherwise be
        // given bytes that are still encoded. serveOne answers it with 501 once the header is
        // complete.
        if (!HeaderMap::EqualFold(TrimOWS(v), "chunked")) unsupportedCoding = true;
        break;
      case bhttp::field::expect:
        if (HeaderMap::EqualFold(TrimOWS(v), "100-continue")) expectContinue = true;
        break;
      default:
        break;
    }
  }
  void on_header_impl(boost::beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // Takes no more than the sink has room for and tells the parser how much that was. With 4 bytes
  // of room and 10 offered it returns 4; the other 6 stay in the connection's buffer for the next
  // read.
  size_t take(boost::beast::string_view body) {
    size_t n = std::min(body.size(), cap_ - got_);
    if (n > 0) std::memcpy(dst_ + got_, body.data(), n);
    got_ += n;
    return n;
  }

  Request& req_;
  bool headerDone_ = false;
  char* dst_ = nullptr;
  size_t cap_ = 0;
  size_t got_ = 0;
};

// One accepted connection and its thread. It lives in a std::list because the thread holds a
// reference to it, and list nodes keep their address when others are added, removed or spliced.
struct ConnSlot {
  Fd fd;
  // Atomic because Shutdown and the connection's thread compete for it: whichever moves it away
  // from idle first decides whether the connection is closed or serves its request.
  std::atomic<int> state{kIdle};
  // TLS connections only: written to when Shutdown begins, so an HTTP/2 connection busy
  // with streams says GOAWAY at once. Guarded by Engine::mu_.
  Fd wakeRead, wakeWrite;
  bool finished = false;  // guarded by Engine::mu_
  std::thread thread;     // guarded by Engine::mu_
};

// Owns the listening socket, the accept thread and the connection slots. lifeMu_ is taken before
// mu_, and since shutdown joins the accept thread while holding lifeMu_, code on that thread must
// not lock lifeMu_.
class Engine {
 public:
  Engine(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}
  ~Engine();

  Result<uint16_t> listen(const std::string& host, uint16_t port);
  Result<void> start();
  void shutdown(std::chrono::milliseconds deadline);
  uint16_t port() const { return port_.load(); }

  // Shared by the connection threads, so calls to it for different connections may overlap.
  const Handler handler;
  const ServerOptions opts;
  std::atomic<bool> stopping{false};

 private:
  void acceptLoop();
  void runConn(ConnSlot& slot, std::string remote, Clock::time_point accepted);
  void serveTls(ConnSlot& slot, std::string remote, Clock::time_point accepted);
  void reapFinished();

  std::mutex lifeMu_;  // Listen, Start and Shutdown
  Fd listenFd_;
  // A pipe that ends the accept loop: shutdown writes a byte and acceptLoop polls the read end.
  // The byte is left unread, so the pipe stays readable for whichever poll looks at it next.
  Fd wakeRead_, wakeWrite_;
  bool started_ = false;
  std::atomic<uint16_t> port_{0};
  std::thread acceptThread_;
  std::shared_ptr<tls::Context> tls_;  // set by listen when the options ask for TLS

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<ConnSlot> conns_;
  // Connection threads that have not yet reached the end of runConn; guarded by mu_, with cv_
  // notified when it drops.
  size_t live_ = 0;
};

class Conn;

// The request body as the handler reads it: straight from the connection.
class ConnBody final : public Body {
 public:
  Result<size_t> Read(char* dst, size_t cap) override;
  Conn* conn = nullptr;  // null once the handler has returned
};

// Frames the handler's answer. The head is held back until the first Write or Flush, or until
// finish, so header changes after that point no longer reach the peer.
class ConnWriter final : public ResponseWriter {
 public:
  explicit ConnWriter(Conn& conn) : conn_(conn) {}

  // The writer serves one request after another on its connection, so whatever an answer may have
  // changed has to go back to its starting value here.
  void reset(bool headRequest, bool http11, bool keepAlive) {
    header_.Clear();
    status_ = 0;
    headSent_ = false;
    broken_ = false;
    aborted_ = false;
    close_ = !keepAlive;
    headRequest_ = headRequest;
    http11_ = http11;
    mode_ = Mode::None;
    bodyAllowed_ = true;
    length_ = 0;
    written_ = 0;
  }

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first final status wins. WriteHeader(103) changes nothing and a later 200 still counts;
    // 99 or 1000 becomes 500. buildHead also fills status_, so a call after the head was built has
    // no effect.
    if (status_ != 0) return;
    if (status >= 100 && status <= 199) return;  // interim answers are not passed on
    status_ = (status < 100 || status > 999) ? 500 : status;
  }
  Result<size_t> Write(std::string_view chunk) override;
  bool CanFlush() const override { return true; }
  // The connection was taken over: nothing more goes out through this writer.
  void handOver() {
    broken_ = true;
    close_ = true;
  }
  Result<void> Flush() override;
  void Abort() override {
    aborted_ = true;
    broken_ = true;
  }

  // How the peer learns where the body ends. buildHead picks it once per answer; Write and finish
  // then follow it.
  enum class Mode { None, Length, Chunked, UntilClose };

  // Ends the answer after the handler returned: true when the connection may carry
  // another request.
  bool finish();
  void mustClose() { close_ = true; }
  bool headSent() const { return headSent_; }
  bool broken() const { return broken_; }
  bool aborted() const { return aborted_; }

 private:
  void buildHead(bool final);
  Result<size_t> fail(std::string_view what, std::error_code ec);

  Conn& conn_;
  HeaderMap header_;
  std::string head_;
  int status_ = 0;
  bool headSent_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool close_ = false;
  bool headRequest_ = false;
  bool http11_ = true;
  Mode mode_ = Mode::None;
  bool bodyAllowed_ = true;
  int64_t length_ = 0;
  int64_t written_ = 0;
};

// Serves the HTTP/1.x requests of one connection on the calling thread. It borrows the descriptor,
// the state and the TLS stream, which must all outlive it; runConn closes the socket afterwards.
class Conn {
 public:
  // tls: the connection's TLS stream, or null for plain TCP. firstWait: when the wait for
  // the first request began (for TLS, before the handshake, which counts against it).
  Conn(Engine& engine, int fd, std::atomic<int>& state, std::string remote,
       tls::Stream* tls = nullptr, Clock::time_point firstWait = Clock::time_point::min())
      : engine_(engine),
        fd_(fd),
        state_(state),
        remote_(std::move(remote)),
        writer_(*this),
        tls_(tls),
        firstWait_(firstWait) {}

  void serve() {
    for (;;) {
      switch (serveOne()) {
        case After::KeepAlive:
          continue;
        case After::Linger:
          lingerClose();
          return;
        case After::Close:
          // The bridge uses the TLS stream, so it ends first. close_notify is left out after a
          // takeover, and also after a cut answer, where it would tell the peer that the data
          // ended properly.
          bridge_.reset();
          if (tls_ && !taken_ && !cut_) tls_->CloseNotify();
          return;
      }
    }
  }

  Result<size_t> readBody(char* dst, size_t cap);
  Result<TakenConnection> take();
  std::error_code send(iovec* iov, int count) {
    return tls_ ? tls_->SendAll(iov, count) : sendAll(fd_, iov, count);
  }
  bool stopping() const { return engine_.stopping.load(); }

 private:
  // What follows a request: another one, a plain close, or a close that first reads off what the
  // peer is still sending.
  enum class After { KeepAlive, Close, Linger };

  After serveOne();
  After reply(int status, std::string_view detail = {});
  // Reads more of the stream into buf_; false at its end, on error or past the deadline.
  bool fill(Clock::time_point deadline);
  bool canDrain(const RequestParser& p) const;
  bool drain();
  // Unread input, whether the rest of a body or further requests already buffered, calls for the
  // lingering close; with nothing pending a plain one will do.
  After closing(const RequestParser& p) const {
    return (!p.is_done() || buf_.size() > 0) ? After::Linger : After::Close;
  }
  void lingerClose();
  ssize_t recv(char* dst, size_t cap, Clock::time_point deadline) {
    return tls_ ? tls_->Recv(dst, cap, deadline) : recvSome(fd_, dst, cap, deadline);
  }

  Engine& engine_;
  int fd_;
  std::atomic<int>& state_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  Request req_;
  ConnWriter writer_;
  std::shared_ptr<ConnBody> body_;
  // Points at a local of serveOne and is cleared before that local goes, so null here means there
  // is no body to read.
  RequestParser* parser_ = nullptr;  // the request being served
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyBroken_ = false;
  bool taken_ = false;
  bool cut_ = false;
  tls::Stream* tls_;
  Clock::time_point firstWait_;
  // Carries a taken-over TLS connection's bytes; ends before the stream does.
  std::unique_ptr<tls::Bridge> bridge_;
};

// The offer made on an upgrade request; dead once its handler has returned.
class ConnTakeover final : public ConnectionTakeover {
 public:
  explicit ConnTakeover(Conn& c) : conn(&c) {}
  Result<TakenConnection> Take() override {
    if (!conn) return Fail("http: connection taken over after its handler returned");
    return conn->take();
  }
  Conn* conn;
};

Result<size_t> ConnBody::Read(char* dst, size_t cap) {
  if (!conn) return Fail("http: request body read after its handler returned");
  return conn->readBody(dst, cap);
}

// ---- ConnWriter ----

Result<size_t> ConnWriter::fail(std::string_view what, std::error_code ec) {
  // Once a send has failed the peer may hold part of a message, so later Write and Flush calls are
  // refused and finish gives up the connection.
  broken_ = true;
  return Fail(Error(std::string("http: ") + std::string(what) + ": " + ec.message(), ec));
}

// Chooses the framing and builds the head text without sending it. final means the handler
// returned with nothing sent, so the body is known to be empty.
void ConnWriter::buildHead(bool final) {
  const int code = status_ != 0 ? status_ : 200;
  status_ = code;
  bodyAllowed_ = code >= 200 && code != 204 && code != 304;
  const int64_t declared = DeclaredLength(header_);
  int64_t sendLength = -1;
  // The order of these cases matters: a status that bars a body beats HEAD, and both beat a
  // declared length. For a GET with status 200 and no declared length, a Write leads to chunked on
  // HTTP/1.1 and to read-until-close on HTTP/1.0.
  if (!bodyAllowed_) {
    mode_ = Mode::None;
    if (code == 304) sendLength = declared;  // describes the cached entity, not this answer
  } else if (headRequest_) {
    mode_ = Mode::None;
    sendLength = declared;
  } else if (declared >= 0) {
    mode_ = Mode::Length;
    length_ = sendLength = declared;
  } else if (final) {
    mode_ = Mode::Length;
    // An empty answer is given Content-Length: 0, which costs less than chunked framing and lets
    // an HTTP/1.0 connection stay open.
    length_ = sendLength = 0;
  } else if (http11_) {
    mode_ = Mode::Chunked;
  } else {
    mode_ = Mode::UntilClose;
    close_ = true;
  }
  // Decided before the head is written, because the Connection line below has to announce it.
  if (conn_.stopping() || hasToken(header_.Values("Connection"), "close")) close_ = true;

  head_.clear();
  head_.append("HTTP/1.1 ");
  appendNumber(head_, static_cast<uint64_t>(code));
  head_.push_back(' ');
  head_.append(StatusText(code));
  head_.append(kCRLF);
  for (const HeaderMap::Field& f : header_) {
    // Framing and connection handling are ours to state.
    if (HeaderMap::EqualFold(f.name, "Content-Length") ||
        HeaderMap::EqualFold(f.name, "Transfer-Encoding") ||
        HeaderMap::EqualFold(f.name, "Connection")) {
      continue;
    }
    for (const std::string& v : f.values) {
      head_.append(f.name).append(": ").append(v).append(kCRLF);
    }
  }
  if (sendLength >= 0) {
    head_.append("Content-Length: ");
    appendNumber(head_, static_cast<uint64_t>(sendLength));
    head_.append(kCRLF);
  }
  if (mode_ == Mode::Chunked) head_.append("Transfer-Encoding: chunked\r\n");
  if (close_) {
    head_.append("Connection: close\r\n");
  } else if (!http11_) {
    // HTTP/1.1 connections persist by default, but an HTTP/1.0 peer has to be told.
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append(kCRLF);
}

Result<size_t> ConnWriter::Write(std::string_view chunk) {
  if (broken_) return Fail("http: write on a broken or aborted answer");
  // Four entries cover the largest case: head, chunk size line, chunk data and closing CRLF. They
  // leave in one gathered send, so the head travels with the first data.
  iovec iov[4];
  int n = 0;
  const bool withHead = !headSent_;
  if (withHead) {
    buildHead(false);
    iov[n++] = iovOf(head_);
  }
  char sizeLine[24];
  switch (mode_) {
    case Mode::None:
      if (!bodyAllowed_) {
        if (withHead) {
          if (auto ec = conn_.send(iov, n)) return fail("write", ec);
          headSent_ = true;
        }
        return Fail("http: the answer's status allows no body");
      }
      break;  // HEAD: the body is dropped, only the head goes out
    case Mode::Length:
      // The chunk is refused whole and written_ stays as it was. With 10 declared and 8 written, a
      // chunk of 5 would make 13, so the write fails, and if nothing more follows finish sees 8 of
      // 10 and ends the connection.
      if (written_ + static_cast<int64_t>(chunk.size()) > length_) {
        if (withHead) {
          if (auto ec = conn_.send(iov, n)) return fail("write", ec);
          headSent_ = true;
        }
        return Fail("http: wrote more than the declared Content-Length");
      }
      iov[n++] = iovOf(chunk);
      break;
    case Mode::Chunked:
      if (chunk.empty()) break;  // an empty chunk would end the body
      {
        // The size goes out in hexadecimal, so 500 bytes give "1f4" and CRLF. A 64-bit size takes
        // at most 16 digits, which leaves room for the two line-end characters.
        auto [end, ec] = std::to_chars(sizeLine, sizeLine + 16, chunk.size(), 16);
        (void)ec;
        *end++ = '\r';
        *end++ = '\n';
        iov[n++] = {sizeLine, static_cast<size_t>(end - sizeLine)};
      }
      iov[n++] = iovOf(chunk);
      iov[n++] = iovOf(kCRLF);
      break;
    case Mode::UntilClose:
      iov[n++] = iovOf(chunk);
      break;
  }
  // Nothing is left to send for an empty chunk, or for a HEAD answer whose head has already gone.
  if (n > 0) {
    if (auto ec = conn_.send(iov, n)) return fail("write", ec);
  }
  headSent_ = true;
  written_ += static_cast<int64_t>(chunk.size());
  return chunk.size();
}

Result<void> ConnWriter::Flush() {
  if (broken_) return Fail("http: flush on a broken or aborted answer");
  // Write sends its data straight away, so the one thing Flush can push out is a head that has not
  // been sent yet.
  if (headSent_) return {};
  buildHead(false);
  iovec iov = iovOf(head_);
  if (auto ec = conn_.send(&iov, 1)) return Fail(fail("flush", ec).error());
  headSent_ = true;
  return {};
}

bool ConnWriter::finish() {
  if (broken_) return false;
  if (!headSent_) {
    buildHead(true);
    iovec iov = iovOf(head_);
    if (conn_.send(&iov, 1)) return false;
    headSent_ = true;
    return !close_;
  }
  switch (mode_) {
    case Mode::None:
      break;
    case Mode::Length:
      if (written_ < length_) return false;  // the peer must not take it for whole
      break;
    // The end mark is sent just for an answer that is still whole: a broken or aborted one has
    // returned above, and the missing mark shows the peer that it was cut short.
    case Mode::Chunked: {
      iovec iov = iovOf(kLastChunk);
      if (conn_.send(&iov, 1)) return false;
      break;
    }
    case Mode::UntilClose:
      return false;
  }
  // Shutdown may have begun after a head without Connection: close went out; the connection still
  // ends here instead of waiting for another request.
  return !close_ && !conn_.stopping();
}

// ---- Conn ----

Result<TakenConnection> Conn::take() {
  if (taken_) return Fail("http: the connection was already taken over");
  if (writer_.headSent()) return Fail("http: an answer was already sent on the connection");
  if (parser_ && !parser_->is_done()) return Fail("http: an upgrade request with a body");
  TakenConnection out;
  // On plain TCP this is the slot's own descriptor, which runConn releases once the handler has
  // returned.
  out.Fd = fd_;
  if (tls_) {
    // Started before taken_ is set, so if the bridge fails the handler can still send an ordinary
    // answer through the writer.
    auto bridge = tls::Bridge::Start(*tls_);
    if (!bridge) return Fail(bridge.error());
    bridge_ = std::move(*bridge);
    out.Fd = bridge_->HandlerFd();
  }
  taken_ = true;
  writer_.handOver();
  auto data = buf_.data();
  // The peer may have sent the new protocol's first bytes right behind the request. They are
  // already out of the socket, so they must be handed over with it.
  out.Pending.assign(static_cast<const char*>(data.data()), data.size());
  buf_.consume(data.size());
  return out;
}

bool Conn::fill(Clock::time_point deadline) {
  auto space = buf_.prepare(kReadChunk);
  ssize_t n = recv(static_cast<char*>(space.data()), space.size(), deadline);
  if (n <= 0) return false;
  buf_.commit(static_cast<size_t>(n));
  return true;
}

// Returns as soon as there is something to give, often less than cap; 0 means the body is complete
// or cap was 0. Errors stick through bodyBroken_, so a body that broke off cannot be read as a
// short one.
Result<size_t> Conn::readBody(char* dst, size_t cap) {
  RequestParser* p = parser_;
  if (!p || p->is_done() || cap == 0) return size_t{0};
  if (bodyBroken_) return Fail("http: the request body broke off earlier");
  // The client is holding its body back until it is told to go on, so the go-ahead is sent at the
  // first read. After the head of the final answer an interim reply would no longer be valid.
  if (expectContinue_ && !continueSent_ && !writer_.headSent()) {
    iovec iov = iovOf(kContinue);
    if (auto ec = send(&iov, 1)) {
      bodyBroken_ = true;
      return Fail(Error("http: sending 100 Continue: " + ec.message(), ec));
    }
    continueSent_ = true;
  }
  p->setSink(dst, cap);
  // Bytes that arrived along with the header are parsed first; waiting on the socket while the
  // whole body is already buffered could block for ever.
  bool needRead = buf_.size() == 0;
  for (;;) {
    if (needRead) {
      auto space = buf_.prepare(kReadChunk);
      // No deadline applies to body reads. Shutdown ends a wait here by shutting the socket down,
      // which makes the read return.
      ssize_t n = recv(static_cast<char*>(space.data()), space.size(), kNoDeadline);
      if (n <= 0) {
        bodyBroken_ = true;
        if (n == 0) return Fail("http: the request body ended early");
        std::error_code ec = lastError();
        return Fail(Error("http: reading the request body: " + ec.message(), ec));
      }
      buf_.commit(static_cast<size_t>(n));
    }
    boost::beast::error_code ec;
    size_t used = p->put(buf_.data(), ec);
    buf_.consume(used);
    size_t got = p->sinkGot();
    // A pass may consume input and still yield nothing, for example when the buffer held just a
    // chunk's size line. The loop goes on until there is data, the end of the body or an error.
    if (got > 0 || p->is_done()) {
      p->setSink(nullptr, 0);
      return got;
    }
    if (ec && ec != bhttp::error::need_more) {
      bodyBroken_ = true;
      p->setSink(nullptr, 0);
      return Fail("http: malformed request body: " + ec.message());
    }
    needRead = ec == bhttp::error::need_more || buf_.size() == 0;
  }
}

// Tells whether the rest of the body is worth reading to keep the connection. A client still
// waiting for 100 Continue may not send its body at all, so draining could wait for bytes that do
// not come.
bool Conn::canDrain(const RequestParser& p) const {
  if (p.is_done()) return true;
  if (bodyBroken_ || (expectContinue_ && !continueSent_)) return false;
  if (p.chunked()) return true;  // drain() gives up past the limit
  auto remaining = p.content_length_remaining();
  return remaining && *remaining <= kMaxDrain;
}

bool Conn::drain() {
  if (!canDrain(*parser_)) return false;
  char scratch[16384];
  uint64_t total = 0;
  for (;;) {
    auto n = readBody(scratch, sizeof scratch);
    if (!n) return false;
    if (*n == 0) return true;
    total += *n;
    // Chunked bodies do not give their size in advance, so the limit is enforced while reading:
    // once more than 256 KiB has been thrown away the connection is given up.
    if (total > kMaxDrain) return false;
  }
}

// Sends a complete short answer without the writer, for requests refused before the handler runs
// and for a handler that threw before sending. The connection then ends, since after a parse error
// the start of the next request is unknown.
Conn::After Conn::reply(int status, std::string_view detail) {
  std::string text;
  appendNumber(text, static_cast<uint64_t>(status));
  text.push_back(' ');
  text.append(StatusText(status));
  // Copied before the detail is added, so the status line carries just code and phrase while the
  // body also carries the detail. Content-Length is taken from the finished text.
  std::string head = "HTTP/1.1 " + text;
  head.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ");
  if (!detail.empty()) text.append(": ").append(detail);
  appendNumber(head, text.size());
  head.append("\r\n\r\n");
  iovec iov[2] = {iovOf(head), iovOf(text)};
  if (send(iov, 2)) return After::Close;
  return After::Linger;
}

// Serves one request from wait to answer and says what becomes of the connection. Bytes already
// buffered from a pipelined request are used before the socket is read.
Conn::After Conn::serveOne() {
  const ServerOptions& opts = engine_.opts;
  // The start given for a TLS connection is used up by the first request; later ones count from
  // the moment their wait begins.
  const Clock::time_point start = firstWait_ != Clock::time_point::min()
                                      ? std::exchange(firstWait_, Clock::time_point::min())
                                      : Clock::now();
  const Clock::time_point headerDeadline =
      opts.HeaderTimeout.count() > 0 ? start + opts.HeaderTimeout : kNoDeadline;

  if (buf_.size() == 0) {
    // Idle is stored before stopping is checked, while shutdown sets stopping before it looks for
    // idle connections. In either order one side notices the other; with the two lines swapped, a
    // shutdown in between could miss this connection.
    state_.store(kIdle);
    if (engine_.stopping.load()) return After::Close;
    Clock::time_point wait = headerDeadline;
    // Both limits count from the same start, so the earlier one ends the wait for the first bytes.
    // A limit of zero or less is switched off.
    if (opts.IdleTimeout.count() > 0) wait = std::min(wait, start + opts.IdleTimeout);
    if (!fill(wait)) return After::Close;
  }
  int expected = kIdle;
  // Moves idle to active. A failed exchange puts the current state into expected: active is normal
  // for a pipelined request, which skipped the idle step above, and any other value ends the
  // connection.
  if (!state_.compare_exchange_strong(expected, kActive) && expected != kActive) {
    return After::Close;  // Shutdown closed this connection while it was idle
  }

  req_.Method.clear();
  req_.RequestURI.clear();
  req_.Header.Clear();
  req_.Host.clear();
  req_.ContentLength = 0;
  req_.Body.reset();

  RequestParser parser(req_);
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(opts.MaxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // No limit on bodies: they are streamed, and a limit of none is mishandled by the parser.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  // Parses up to the end of the header and leaves body bytes in buf_ for readBody. The deadline is
  // for the header as a whole, so sending it byte by byte does not extend it.
  for (;;) {
    boost::beast::error_code ec;
    size_t used = parser.put(buf_.data(), ec);
    buf_.consume(used);
    if (parser.is_header_done()) break;
    if (ec == bhttp::error::header_limit) return reply(431);
    if (ec == bhttp::error::bad_version) return reply(505);
    if (ec && ec != bhttp::error::need_more) {
      return reply(400, parser.badHeader ? "invalid header field" : "malformed request");
    }
    if (!fill(headerDeadline)) return After::Close;
  }

  if (parser.version != 10 && parser.version != 11) return reply(505);
  if (parser.unsupportedCoding) return reply(501, "unsupported transfer encoding");
  // With two Host fields it would be unclear which site is meant, so the request is refused rather
  // than one of them picked.
  if (parser.hostFields > 1) return reply(400, "too many Host headers");
  if (parser.version == 11 && parser.hostFields == 0) {
    return reply(400, "missing required Host header");
  }
  if (!ValidHost(req_.Header.Get("Host"))) return reply(400, "malformed Host header");
  auto target = ParseRequestURI(req_.RequestURI);
  if (!target) return reply(400, "malformed request target");
  req_.Target = std::move(*target);
  // A host in an absolute request target takes precedence: a target naming host a, sent with
  // "Host: b", gives Host a.
  req_.Host = req_.Target.IsAbs() && !req_.Target.Host.empty()
                  ? req_.Target.Host
                  : std::string(req_.Header.Get("Host"));
  req_.RemoteAddr = remote_;
  if (parser.chunked()) {
    // The length is not known in advance, which -1 tells the handler.
    req_.ContentLength = -1;
  } else if (auto cl = parser.content_length()) {
    // The parser counts in unsigned 64 bits and the request in signed ones. Larger values would
    // turn negative and could be mistaken for the -1 of a chunked body.
    if (*cl > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return reply(400, "bad Content-Length");
    }
    req_.ContentLength = static_cast<int64_t>(*cl);
  }

  parser_ = &parser;
  bodyBroken_ = false;
  continueSent_ = false;
  // The expectation matters only while a body is outstanding, and an HTTP/1.0 client does not
  // understand an interim answer.
  expectContinue_ = parser.expectContinue && parser.version == 11 && !parser.is_done();
  if (!parser.is_done()) {
    // The body object is used again unless a handler kept hold of the last one.
    if (!body_ || body_.use_count() > 1) body_ = std::make_shared<ConnBody>();
    body_->conn = this;
    req_.Body = body_;
  }
  writer_.reset(req_.Method == "HEAD", parser.version == 11, parser.keep_alive());
  std::shared_ptr<ConnTakeover> takeover;
  req_.Takeover.reset();
  taken_ = false;
  if (parser.upgrade() && parser.version == 11) {
    takeover = std::make_shared<ConnTakeover>(*this);
    req_.Takeover = takeover;
  }

  // Runs on each way out from here on. It is declared after the parser and the takeover, so it is
  // destroyed before them, and a body or takeover object the handler kept then returns errors
  // instead of reaching into a finished request.
  struct Detach {
    Conn& c;
    std::shared_ptr<ConnTakeover>& takeover;
    ~Detach() {
      if (c.body_) c.body_->conn = nullptr;
      if (takeover) takeover->conn = nullptr;
      c.req_.Body.reset();
      c.req_.Takeover.reset();
      c.parser_ = nullptr;
    }
  } detach{*this, takeover};

  bool threw = false;
  try {
    engine_.handler(writer_, req_);
  } catch (...) {
    threw = true;
  }
  // The new protocol ended with the handler: nothing of HTTP follows on the connection.
  if (taken_) return After::Close;
  if (threw) {
    if (!writer_.headSent()) return reply(500);
    return closing(parser);
  }

  if (writer_.aborted() && writer_.headSent()) {
    // A broken answer must not pass for a whole one: a plain close would end a chunked or
    // read-until-close body as if it were complete, so the connection is reset instead.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    cut_ = true;  // and over TLS, without a close_notify that would say it ended well
    return After::Close;
  }
  // Settled before finish builds the head, so an answer after which the rest of the body will not
  // be read says Connection: close.
  if (!writer_.headSent() && !canDrain(parser)) writer_.mustClose();
  if (!writer_.finish()) return closing(parser);
  // The answer goes out before the unread body is discarded, so the client need not finish its
  // upload to get it. The next request starts where this body ends, hence draining before the
  // connection is used again.
  if (!drain()) return After::Linger;
  return After::KeepAlive;
}

// Says goodbye and closes the sending side first, so the peer sees the end of the answer and can
// close in turn.
void Conn::lingerClose() {
  if (tls_) tls_->CloseNotify();
  ::shutdown(fd_, SHUT_WR);
  const Clock::time_point until = Clock::now() + kLingerTime;
  char scratch[4096];
  // Reads the raw socket even under TLS, as the bytes are thrown away and need no decrypting. The
  // time limit covers the loop as a whole, so a peer that keeps sending cannot prolong it.
  while (recvSome(fd_, scratch, sizeof scratch, until) > 0) {
  }
}

// ---- Engine ----

Engine::~Engine() {
  // With no time allowed, idle and busy connections are cut off almost at once. The wait below has
  // no limit, because the threads use this object and it must outlast the slowest handler.
  shutdown(0ms);
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return live_ == 0; });
  }
  reapFinished();
}

Result<uint16_t> Engine::listen(const std::string& host, uint16_t port) {
  std::lock_guard lk(lifeMu_);
  // Listening succeeds once: a second call is refused while the socket is open, and any call after
  // shutdown is refused through stopping.
  if (listenFd_) return Fail("http: the server is already listening");
  if (stopping.load()) return Fail("http: the server was shut down");
  if (opts.Tls && !tls_) {
    auto ctx = tls::Context::FromIdentity(*opts.Tls);
    if (!ctx) return Fail("http: listen: " + ctx.error().message);
    tls_ = std::move(*ctx);
  }

  std::string node = host;
  // A bracketed IPv6 host such as "[::1]" is looked up as "::1", since getaddrinfo takes the
  // address without brackets.
  if (node.size() >= 2 && node.front() == '[' && node.back() == ']') {
    node = node.substr(1, node.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An empty host is passed as null, and AI_PASSIVE turns that into the wildcard address, so the
  // server listens on all interfaces.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  if (int rc =
          ::getaddrinfo(node.empty() ? nullptr : node.c_str(), service.c_str(), &hints, &found);
      rc != 0) {
    return Fail("http: listen: resolving \"" + host + "\": " + ::gai_strerror(rc));
  }
  Owner<addrinfo, ::freeaddrinfo> guard(found);

  const std::string where = "http: listen on " + host + ":" + service;
  Error last(where + ": no address");
  // Tries the resolved addresses in order and keeps the first that can be bound; one socket is
  // opened even if a name has several addresses. If none works, the error of the last attempt is
  // returned.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!fd) {
      // Saved before the message is put together, as building strings may overwrite errno.
      std::error_code ec = lastError();
      last = Error(where + ": " + ec.message(), ec);
      continue;
    }
    setCloexec(fd.get());
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      std::error_code ec = lastError();
      last = Error(where + ": " + ec.message(), ec);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    // Read back from the socket because port 0 lets the system choose one; this is the number the
    // caller needs.
    uint16_t p = bound.ss_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    listenFd_ = std::move(fd);
    port_.store(p);
    return p;
  }
  return Fail(last);
}

Result<void> Engine::start() {
  std::lock_guard lk(lifeMu_);
  if (stopping.load()) return Fail("http: the server was shut down");
  if (!listenFd_) return Fail("http: Start before Listen");
  if (started_) return Fail("http: the server is already started");
  int fds[2];
  if (::pipe(fds) != 0) {
    std::error_code ec = lastError();
    return Fail(Error("http: start: " + ec.message(), ec));
  }
  // The pipe must be in place before the thread starts, since acceptLoop polls it from its first
  // pass.
  wakeRead_.reset(fds[0]);
  wakeWrite_.reset(fds[1]);
  setCloexec(fds[0]);
  setCloexec(fds[1]);
  try {
    acceptThread_ = std::thread([this] { acceptLoop(); });
  } catch (const std::exception& e) {
    return Fail(std::string("http: start: ") + e.what());
  }
  started_ = true;
  return {};
}

void Engine::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked ahead of the listening socket, so connections still in the queue are not accepted
    // once shutdown has asked the loop to end.
    if (fds[1].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
#ifdef __linux__
    Fd fd(::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
#else
    Fd fd(::accept(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    if (fd) setCloexec(fd.get());
#endif
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: wait for connections to close instead of spinning.
        pollfd wake{wakeRead_.get(), POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    // Switches off Nagle's algorithm, which could hold a small write back until earlier data is
    // acknowledged and so delay streamed answers.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setNoSigpipe(fd.get());
    std::string remote = formatAddr(peer);
    const Clock::time_point accepted = Clock::now();

    reapFinished();
    // Held until live_ has been raised: a connection that ends at once has to wait for mu_ in
    // runConn, and so cannot lower the unsigned count below zero first.
    std::lock_guard lk(mu_);
    auto slot = conns_.emplace(conns_.end());
    slot->fd = std::move(fd);
    try {
      slot->thread =
          std::thread([this, s = &*slot, remote = std::move(remote), accepted]() mutable {
            runConn(*s, std::move(remote), accepted);
          });
      ++live_;
    } catch (...) {
      // No thread could be started, so the slot is removed along with the socket it owns, and the
      // loop goes on accepting.
      conns_.erase(slot);
    }
  }
}

void Engine::runConn(ConnSlot& slot, std::string remote, Clock::time_point accepted) {
  try {
    if (tls_) {
      serveTls(slot, std::move(remote), accepted);
    } else {
      Conn conn(*this, slot.fd.get(), slot.state, std::move(remote));
      conn.serve();
    }
  } catch (...) {
    // Nothing can be reported from here; the connection is closed below.
  }
  // The descriptor is released under the same lock shutdown holds when using it. Otherwise the
  // system could give the number to a new file or socket, and shutdown would hit that one.
  std::lock_guard lk(mu_);
  slot.fd.reset();
  slot.finished = true;
  --live_;
  cv_.notify_all();
}

void Engine::serveTls(ConnSlot& slot, std::string remote, Clock::time_point accepted) {
  int wake = -1;
  {
    std::lock_guard lk(mu_);
    int fds[2];
    // Non-blocking, because shutdown writes to this pipe while holding mu_ and must not get stuck
    // there. The slot owns both ends, so the copy in wake stays valid while this thread runs.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    slot.wakeRead.reset(fds[0]);
    slot.wakeWrite.reset(fds[1]);
    wake = fds[0];
  }
  // The handshake is part of waiting for the first request: an idle connection to
  // Shutdown, and bounded by the header's (or the idle) time.
  Clock::time_point deadline = kNoDeadline;
  if (opts.HeaderTimeout.count() > 0) deadline = accepted + opts.HeaderTimeout;
  if (opts.IdleTimeout.count() > 0) deadline = std::min(deadline, accepted + opts.IdleTimeout);
  tls::Stream stream(*tls_, slot.fd.get());
  if (stopping.load() || !stream.Handshake(deadline)) return;
  if (stream.Alpn() == tls::kAlpnH2) {
    ServeH2(stream, H2Connection{handler, opts, stopping, slot.state, wake, std::move(remote)});
    return;
  }
  // Passing the accept time lets the handshake use up part of the first request's limit: with a
  // HeaderTimeout of 10 s and a handshake of 3 s, 7 s remain for the header.
  Conn conn(*this, slot.fd.get(), slot.state, std::move(remote), &stream, accepted);
  conn.serve();
}

void Engine::reapFinished() {
  std::list<ConnSlot> done;
  {
    // Finished slots are moved out under the lock and joined outside it, so connections ending
    // meanwhile are not held up by the joins. Splicing moves list nodes without copying slots,
    // which hold threads and atomics and cannot be copied.
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->finished) done.splice(done.end(), conns_, it);
      it = next;
    }
  }
  for (ConnSlot& s : done) {
    if (s.thread.joinable()) s.thread.join();
  }
}

void Engine::shutdown(std::chrono::milliseconds deadline) {
  std::lock_guard life(lifeMu_);
  const Clock::time_point until = Clock::now() + deadline;
  // Set before anything is woken, so a connection about to wait for its next request, or to build
  // an answer's head, sees that it should close.
  stopping.store(true);
  if (acceptThread_.joinable()) {
    char byte = 0;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // After the join no new slot can appear, so the walk over conns_ below meets every connection
    // there will be.
    acceptThread_.join();
  }
  listenFd_.reset();

  std::unique_lock lk(mu_);
  for (ConnSlot& s : conns_) {
    int idle = kIdle;
    // Idle connections are claimed and shut down, which wakes a thread waiting in poll or recv.
    // Busy ones keep their socket until the deadline so they can finish the answer; their own
    // thread closes the descriptor in both cases.
    if (!s.finished && s.state.compare_exchange_strong(idle, kClosing)) {
      ::shutdown(s.fd.get(), SHUT_RDWR);
    } else if (!s.finished && s.wakeWrite) {
      char byte = 0;
      (void)!::write(s.wakeWrite.get(), &byte, 1);
    }
  }
  if (!cv_.wait_until(lk, until, [&] { return live_ == 0; })) {
    for (ConnSlot& s : conns_) {
      if (!s.finished) ::shutdown(s.fd.get(), SHUT_RDWR);
    }
    // Shutting the sockets down ends blocked reads and writes but not a handler busy with
    // something else. Slots still running after this wait stay in the list, and the destructor
    // waits for them.
    cv_.wait_for(lk, kForceGrace, [&] { return live_ == 0; });
  }
  lk.unlock();
  reapFinished();
}

}  // namespace

// Gives the class declared in the header its body here, so users of the header need not see Engine
// or the parser library.
struct Server::Impl : Engine {
  using Engine::Engine;
};

Server::Server(Handler handler, ServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(handler), opts)) {}

// Destroying impl_ runs Engine's destructor, which shuts the server down and waits for its
// connection threads even if Shutdown was not called.
Server::~Server() = default;

Result<uint16_t> Server::Listen(const std::string& host, uint16_t port) {
  return impl_->listen(host, port);
}

Result<void> Server::Start() {
  return impl_->start();
}

// Reads an atomic, so it can be called from another thread without a lock; it gives 0 until Listen
// has succeeded.
uint16_t Server::Port() const {
  return impl_->port();
}

void Server::Shutdown(std::chrono::milliseconds deadline) {
  impl_->shutdown(deadline);
}

}  // namespace vestrel::http
