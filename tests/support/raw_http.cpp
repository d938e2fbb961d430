/*
 * Sends a test's bytes to a loopback server unchanged, over plain TCP or an OpenSSL session, and
 * takes the answer apart by hand. RawConn holds one connection: readMore appends what arrives to
 * data_, and the Read methods wait there until enough has come, so several answers can be read in
 * turn. Exchange and TlsExchangeOn instead gather the bytes up to the close and pass them to
 * ParseResponse. Both routes get their fields through ParseHead. For TLS, TlsHandshake makes the
 * session, QuietPipe covers calls that may write to the socket, and tlsStop tells a wait from an
 * end.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/tls_identity.h"

namespace vestrel::testing {
namespace {

// The session writes to its socket with write(), which raises SIGPIPE once the server has
// gone; the calling thread holds the signal back and takes it, as send(MSG_NOSIGNAL) would.
class QuietPipe {
 public:
  // Notes whether a SIGPIPE was pending before blocking the signal, so the destructor can leave
  // alone one that this scope did not cause.
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    hadOne_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // Takes the pending SIGPIPE before the old mask comes back; unblocked first, it would be
  // delivered and by default end the process. The zero timeout makes sigtimedwait look without
  // waiting, and errno is put back because that call changes it.
  ~QuietPipe() {
    const int saved = errno;
    if (!hadOne_) {
      timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool hadOne_ = false;
};

// What an SSL call that did not succeed means for the connection.
enum class TlsStop { Wait, Closed, Failed };
// Must follow the failed call directly, on the same thread, since both SSL_get_error and errno
// speak of the latest operation. Wait means "try again" on a non-blocking socket; on a blocking
// one it means the socket's timeout ran out. A reset or broken pipe counts as the server closing,
// not as a failure.
TlsStop tlsStop(SSL* ssl, int result) {
  const int e = SSL_get_error(ssl, result);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return TlsStop::Wait;
  if (e == SSL_ERROR_ZERO_RETURN) return TlsStop::Closed;  // an end without close_notify too
  if (e == SSL_ERROR_SYSCALL && (errno == ECONNRESET || errno == EPIPE)) return TlsStop::Closed;
  return TlsStop::Failed;
}

// Changes O_NONBLOCK alone and keeps the other status flags.
void setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RawResponse::Field(std::string_view name) const {
  for (const auto& [n, v] : Fields)
    if (equalFold(n, name)) return v;
  return {};
}

// Shows repeats, which Field hides by stopping at the first match.
size_t RawResponse::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      Fields.begin(), Fields.end(), [&](const auto& f) { return equalFold(f.first, name); }));
}

// The head must run through its blank line, as ParseResponse and ReadResponse cut it. A missing
// status line stops at once with no fields, while a line without a colon only turns the result
// false and parsing goes on.
bool ParseHead(const std::string& head, RawResponse& r) {
  r.Head = head;
  if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &r.Status) != 1) return false;
  bool whole = true;
  std::string_view rest(head);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));
  // Two bytes left are the CRLF of the blank line. After the status line of "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\n", 8 bytes remain; taking "A: b\r\n" leaves 2 and the loop ends.
  while (rest.size() > 2) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(rest.size(), eol + 2));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) whole = false;
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Without a colon, substr(0, npos) is the whole line, which is kept as a name with an empty
    // value.
    r.Fields.emplace_back(line.substr(0, colon), value);
    r.Header.Add(line.substr(0, colon), value);
  }
  return whole;
}

// Error is set only when there is no status line or no end of head; a body that stops short shows
// as Complete staying false, with what could be read in Body.
RawResponse ParseResponse(const std::string& raw) {
  RawResponse a;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos || raw.size() < 12) {
    a.Error = "no status line and head";
    return a;
  }
  ParseHead(raw.substr(0, end + 4), a);
  std::string_view body(raw);
  body.remove_prefix(end + 4);
  a.RawBody = std::string(body);
  if (a.Field("Transfer-Encoding") == "chunked") {
    // For "5\r\nhello\r\n0\r\n\r\n" the first size is 5, so 7 bytes must follow (data and CRLF)
    // and Body becomes "hello"; then size 0 leaves "\r\n", which makes the answer complete.
    // Running out of bytes earlier returns with the whole chunks read so far.
    for (;;) {
      size_t eol = body.find("\r\n");
      if (eol == std::string_view::npos) return a;
      // The size is hexadecimal ("1a" is 26), and strtoul stops at the first other character, so a
      // chunk extension after ";" is ignored.
      size_t size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
      body.remove_prefix(eol + 2);
      if (size == 0) {
        a.Complete = body.starts_with("\r\n");
        return a;
      }
      if (body.size() < size + 2) return a;
      a.Body.append(body.substr(0, size));
      body.remove_prefix(size + 2);
    }
  }
  if (std::string cl = a.Field("Content-Length"); !cl.empty()) {
    size_t want = std::strtoul(cl.c_str(), nullptr, 10);
    // Bytes beyond the announced length stay visible in RawBody only. With a length of 5 and "hel"
    // received, Body is "hel" and Complete is false.
    a.Body = std::string(body.substr(0, want));
    a.Complete = body.size() >= want;
    return a;
  }
  a.Body = std::string(body);
  a.Complete = true;  // read until the close
  return a;
}

// Builds a context for this one session that trusts a single certificate. On failure it returns
// null and fd stays open; SSL_set_fd does not hand the descriptor over either, so the caller
// closes it in both cases.
ssl_st* TlsHandshake(int fd, const TlsOptions& opts) {
  const std::string& pem =
      opts.TrustedPem.empty() ? SharedTlsIdentity().CertificatePem : opts.TrustedPem;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // A server that closes the connection without close_notify ends the answer all the same,
  // as a browser takes it.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The BIO reads pem in place without a copy. The null results of a failed step need no branches
  // below, because BIO_free and X509_free accept null.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // The store takes its own reference, so cert can be freed right after.
  const bool trusted = cert && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1;
  X509_free(cert);
  // An OpenSSL client does not verify the server by default; without this, the handshake would
  // succeed with a certificate other than the trusted one. It is set before SSL_new because the
  // session copies its settings from the context.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = trusted ? SSL_new(ctx) : nullptr;
  SSL_CTX_free(ctx);  // the session keeps a reference of its own
  if (!ssl) return nullptr;
  // Partial writes let SSL_write_ex succeed after a single record, so callers advance by the count
  // it reports, and TlsExchangeOn gets to read between records.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Checks the address in the certificate as well; trust in the chain alone would not tie it to
  // 127.0.0.1.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (!opts.Alpn.empty()) {
    // ALPN wants a length byte before each name: "http/1.1" becomes the byte 8 and its 8
    // characters, 9 bytes in all. A name can thus have at most 255 bytes.
    std::string wire(1, static_cast<char>(opts.Alpn.size()));
    wire += opts.Alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl, fd);
  QuietPipe quiet;
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// The timeouts go on before connect, so the send timeout bounds connecting too. A patience of zero
// means no timeout to the kernel, so calls would block without limit. After a failed connect the
// descriptor stays in fd_ until Close.
RawConn::RawConn(uint16_t port, std::chrono::seconds patience) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::RawConn(uint16_t port, const TlsOptions& tls, std::chrono::seconds patience)
    : RawConn(port, patience) {
  if (!connected_) return;
  ssl_ = TlsHandshake(fd_, tls);
  connected_ = ssl_ != nullptr;
}

// The session goes before the descriptor it uses. SSL_free sends no close_notify, so the peer sees
// a bare end of stream. Resetting both members lets the destructor call this again, and bytes
// already received stay in data_.
void RawConn::Close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The name points into the session's memory and has no terminating zero, hence the copy by size.
std::string RawConn::Alpn() const {
  if (!ssl_) return {};
  const unsigned char* name = nullptr;
  unsigned size = 0;
  SSL_get0_alpn_selected(ssl_, &name, &size);
  return name ? std::string(reinterpret_cast<const char*>(name), size) : std::string();
}

// Gives 0 once the connection is closed, since getsockname then fails and addr stays zeroed.
uint16_t RawConn::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// False means the peer is gone or the patience ran out, and a first part of bytes may have been
// sent by then.
bool RawConn::Send(std::string_view bytes) {
  if (ssl_) {
    QuietPipe quiet;
    while (!bytes.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::Readable(std::chrono::milliseconds wait) {
  if (!ssl_) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Over TLS, bytes on the socket may be the session's own (a ticket, part of a record):
  // readable means an answer byte or the close has come through the session.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Bytes already decrypted have left the socket, so poll would not report them.
    if (SSL_pending(ssl_) > 0) return true;
    // Held at 0 because poll takes a negative timeout as "wait without limit".
    const auto left = std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b;
    size_t n = 0;
    bool came;
    // On a blocking socket, a peek at half a record would wait for the rest as long as the
    // patience allows, past the given wait. The flag is cleared again because reads and Send rely
    // on blocking with the socket's timeouts.
    setNonBlocking(fd_, true);
    {
      QuietPipe quiet;
      // Peeking leaves the byte in the session for readMore to collect.
      const int r = SSL_peek_ex(ssl_, &b, 1, &n);
      came = r == 1 || tlsStop(ssl_, r) != TlsStop::Wait;
    }
    setNonBlocking(fd_, false);
    if (came) return true;
    if (left == 0) return false;
  }
}

// Does one read, blocking for at most the patience, and appends it to data_. When it returns
// false, closed_ and failed_ say why.
bool RawConn::readMore() {
  char buf[65536];
  if (ssl_) {
    QuietPipe quiet;
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf, sizeof buf, &n);
    if (r == 1) {
      data_.append(buf, n);
      return true;
    }
    const TlsStop stop = tlsStop(ssl_, r);
    closed_ = stop == TlsStop::Closed;
    failed_ = stop != TlsStop::Closed;  // patience ran out, or the session broke
    return false;
  }
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // A reset sets both flags, an orderly end only closed_, a timeout only failed_.
  closed_ = n == 0 || errno == ECONNRESET;
  failed_ = n < 0;
  return false;
}

// Searches data_ from its start after each read, so a needle split across two reads is found.
// Nothing is taken out of data_.
bool RawConn::ReadUntil(std::string_view needle) {
  while (data_.find(needle) == std::string::npos) {
    if (!readMore()) return false;
  }
  return true;
}

bool RawConn::ReadAtLeast(size_t n) {
  while (data_.size() < n) {
    if (!readMore()) return false;
  }
  return true;
}

std::string RawConn::Take(size_t n) {
  std::string taken = data_.substr(0, n);
  data_.erase(0, taken.size());
  return taken;
}

bool RawConn::ReadToClose() {
  while (readMore()) {
  }
  return closed_;
}

// Takes exactly one answer off data_ and leaves what follows for the next call. The head is
// removed before the body is read, so after nullopt the same answer cannot be resumed.
std::optional<RawResponse> RawConn::ReadResponse(bool headRequest) {
  size_t end;
  while ((end = data_.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return std::nullopt;
  }
  RawResponse r;
  std::string head = data_.substr(0, end + 4);
  data_.erase(0, end + 4);
  if (!ParseHead(head, r)) return std::nullopt;
  r.Complete = true;
  // These answers end at the blank line whatever their fields announce. An interim 1xx is returned
  // as an answer of its own, and the next call reads the one after it.
  if (headRequest || r.Status / 100 == 1 || r.Status == 204 || r.Status == 304) return r;
  if (r.Header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = data_.find("\r\n")) == std::string::npos) {
        if (!readMore()) return std::nullopt;
      }
      size_t size = std::stoul(data_.substr(0, eol), nullptr, 16);
      // For "5\r\nhello\r\n" eol is 1 and size 5, so whole is 10 and the data starts at index 3.
      // The last chunk "0\r\n\r\n" gives 5, which takes in the closing blank line.
      size_t whole = eol + 2 + size + 2;
      while (data_.size() < whole) {
        if (!readMore()) return std::nullopt;
      }
      r.RawBody.append(data_, 0, whole);
      r.Body.append(data_, eol + 2, size);
      data_.erase(0, whole);
      if (size == 0) return r;
    }
  }
  if (r.Header.Has("Content-Length")) {
    size_t size = std::stoul(std::string(r.Header.Get("Content-Length")));
    while (data_.size() < size) {
      if (!readMore()) return std::nullopt;
    }
    r.RawBody = r.Body = data_.substr(0, size);
    data_.erase(0, size);
    return r;
  }
  // With no framing in the head, only the close marks the end of the body; a timeout therefore
  // gives nothing.
  if (!ReadToClose()) return std::nullopt;
  r.RawBody = r.Body = std::move(data_);
  data_.clear();
  return r;
}

std::optional<RawResponse> RawConn::ReadAnswerToClose() {
  while (readMore()) {
  }
  // A reset sets both flags and still counts as a close, so only a failure without one is refused.
  if (failed_ && !closed_) return std::nullopt;
  if (data_.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  RawResponse r = ParseResponse(std::exchange(data_, {}));
  if (!r.Error.empty()) return std::nullopt;
  return r;
}

// The sender works on the caller's bytes without a copy, which holds because it is joined before
// this returns.
RawResponse Exchange(uint16_t port, std::string_view request, std::chrono::milliseconds wait) {
  RawResponse a;
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    a.Error = "connect failed";
    return a;
  }
  std::string raw;
  std::thread sender([fd, request] {
    std::string_view left = request;
    while (!left.empty()) {
      ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server stopped reading; its answer says why
      left.remove_prefix(static_cast<size_t>(n));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool timedOut = true;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again while the server is
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      timedOut = false;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this wakes a send that is still blocked, so the join can finish. The
  // descriptor is closed only afterwards, or its number could be reused while the sender still
  // writes to it.
  sender.join();
  ::close(fd);
  a = ParseResponse(raw);
  if (timedOut) {
    a.Complete = false;
    a.Error = "no end of answer within the wait";
  }
  return a;
}

// Owns fd from the start and closes it on a failed handshake too. The deadline is taken before the
// handshake, so that time counts against the wait.
RawResponse TlsExchangeOn(int fd, std::string_view request, const TlsOptions& tls,
                          std::chrono::milliseconds wait) {
  RawResponse a;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A wait of 1500 ms becomes 1 s and 500000 µs. These timeouts serve the blocking handshake; the
  // loop after it is non-blocking and keeps time by the deadline.
  timeval patience{static_cast<time_t>(wait.count() / 1000),
                   static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  SSL* ssl = TlsHandshake(fd, tls);
  if (!ssl) {
    ::close(fd);
    a.Error = "no TLS session: the handshake failed";
    return a;
  }
  // One thread writes and reads by turns (a session is not to be used from two at once),
  // so that a server that answers before it has read the whole request is seen.
  setNonBlocking(fd, true);
  std::string raw;
  std::string_view left = request;
  bool sending = true, ended = false;
  {
    QuietPipe quiet;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      bool moved = false;
      if (sending && !left.empty()) {
        size_t n = 0;
        const int r = SSL_write_ex(ssl, left.data(), left.size(), &n);
        if (r == 1) {
          // When a write has to wait, left stays as it is, so the retry offers the same bytes, as
          // OpenSSL requires.
          left.remove_prefix(n);
          moved = true;
        } else if (tlsStop(ssl, r) != TlsStop::Wait) {
          sending = false;  // the server stopped reading; its answer says why
        }
      }
      char buf[65536];
      size_t n = 0;
      const int r = SSL_read_ex(ssl, buf, sizeof buf, &n);
      if (r == 1) {
        raw.append(buf, n);
        // Reads on without polling, since the session may hold more decrypted bytes that poll
        // cannot see.
        continue;
      }
      if (tlsStop(ssl, r) != TlsStop::Wait) {
        ended = true;
        break;
      }
      if (moved) continue;
      // POLLOUT is asked for only while request bytes remain; an idle socket is nearly always
      // writable, and poll would return at once and spin the loop.
      pollfd p{fd, static_cast<short>(POLLIN | (sending && !left.empty() ? POLLOUT : 0)), 0};
      ::poll(&p, 1, 100);
    }
  }
  SSL_free(ssl);
  ::close(fd);
  a = ParseResponse(raw);
  // Only the deadline leaves ended false; its message replaces one that ParseResponse may have set
  // for a missing head.
  if (!ended) {
    a.Complete = false;
    a.Error = "no end of answer within the wait";
  }
  return a;
}

// The wait starts once the connection stands, and TlsExchangeOn then closes the descriptor.
RawResponse TlsExchange(uint16_t port, std::string_view request, const TlsOptions& tls,
                        std::chrono::milliseconds wait) {
  int fd = ConnectLoopback(port);
  if (fd < 0) {
    RawResponse a;
    a.Error = "connect failed";
    return a;
  }
  return TlsExchangeOn(fd, request, tls, wait);
}

}  // namespace vestrel::testing
