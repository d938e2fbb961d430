#include "platform/http/tls.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/base/owner.h"

namespace vestrel::http::tls {
namespace {

using namespace std::chrono_literals;

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();
// What the handler wrote before its end closed still goes out for this long; a peer that
// stops reading does not keep the connection's thread waiting any longer.
constexpr auto kBridgeFlush = 1s;
constexpr size_t kPiece = 16 * 1024;  // one TLS record's worth
// Below this, a write's pieces are sent as one record rather than one record each.
constexpr size_t kCoalesce = 16 * 1024;

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out.append("; ");
    out.append(buf);
  }
  return out.empty() ? "unknown TLS error" : out;
}

int pollMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// ALPN: h2 before http/1.1 whatever the client's order, and no protocol rather than one we
// do not speak (the connection then runs HTTP/1.1, as a client without ALPN expects).
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (std::string_view want : {std::string_view(kAlpnH2), std::string_view(kAlpnHttp11)}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A socket BIO that writes with MSG_NOSIGNAL: OpenSSL's own writes with plain send, and a
// peer that went away would then kill the process with SIGPIPE.
int bioWrite(BIO* b, const char* src, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(BIO_get_fd(b, nullptr), src, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* dst, int cap) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(BIO_get_fd(b, nullptr), dst, static_cast<size_t>(cap), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

int bioPuts(BIO* b, const char* s) {
  return bioWrite(b, s, static_cast<int>(std::strlen(s)));
}

long bioCtrl(BIO* b, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD: {
      int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
      if (ptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      (void)num;
      return 0;
  }
}

BIO_METHOD* noSigpipeSocket() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

// ---- Context ----

Result<std::shared_ptr<Context>> Context::FromIdentity(const TlsIdentity& id) {
  Owner<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("tls: " + sslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Renegotiation would let a peer make us do handshakes mid-stream; nothing needs it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
  // One process, one launch: sessions are not worth resuming across connections.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);

  Owner<BIO, BIO_free> certBio(
      BIO_new_mem_buf(id.CertificatePem.data(), static_cast<int>(id.CertificatePem.size())));
  Owner<X509, X509_free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) {
    return Fail("tls: the certificate: " + sslErrors());
  }
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return Fail("tls: the certificate chain: " + sslErrors());
    }
  }
  ERR_clear_error();  // the end of the PEM is reported as an error
  Owner<BIO, BIO_free> keyBio(
      BIO_new_mem_buf(id.PrivateKeyPem.data(), static_cast<int>(id.PrivateKeyPem.size())));
  Owner<EVP_PKEY, EVP_PKEY_free> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    ERR_clear_error();  // its text could describe the key
    return Fail("tls: the private key is not a usable PEM key");
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: the private key does not match the certificate");
  }
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, nullptr);
  return std::shared_ptr<Context>(new Context(ctx.release()));
}

Context::~Context() {
  SSL_CTX_free(ctx_);
}

// ---- Stream ----

Stream::Stream(const Context& ctx, int fd) : ssl_(SSL_new(ctx.get())), fd_(fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (!ssl_) return;
  BIO* bio = BIO_new(noSigpipeSocket());
  if (!bio) {
    SSL_free(std::exchange(ssl_, nullptr));
    return;
  }
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl_, bio, bio);
}

Stream::~Stream() {
  SSL_free(ssl_);
}

bool Stream::wait(Io want, Clock::time_point deadline) {
  short events = want == Io::WantWrite ? POLLOUT : POLLIN;
  for (;;) {
    int ms = pollMs(deadline);
    if (ms == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;  // errors and hang-ups show in the next TLS call
    if (r < 0 && errno != EINTR) return false;
  }
}

Result<void> Stream::Handshake(Clock::time_point deadline) {
  if (!ssl_) return Fail("tls: " + sslErrors());
  for (;;) {
    ERR_clear_error();
    int r = SSL_accept(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    Io want = e == SSL_ERROR_WANT_READ    ? Io::WantRead
              : e == SSL_ERROR_WANT_WRITE ? Io::WantWrite
                                          : Io::Failed;
    if (want == Io::Failed) return Fail("tls: handshake: " + sslErrors());
    if (!wait(want, deadline)) return Fail("tls: handshake: timed out or cut off");
  }
}

std::string Stream::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

bool Stream::Buffered() const {
  return SSL_pending(ssl_) > 0;
}

Stream::Io Stream::ReadSome(char* dst, size_t cap, size_t& got) {
  got = 0;
  errno = 0;  // read below to tell a peer's plain close from a failure
  ERR_clear_error();
  int r = SSL_read_ex(ssl_, dst, cap, &got) == 1 ? 1 : 0;
  if (r == 1) return Io::Done;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::End;
    case SSL_ERROR_SYSCALL:
      // The peer closed without close_notify: for HTTP the framing says whether that
      // lost anything, so it counts as the end.
      if (ERR_peek_error() == 0 && errno == 0) return Io::End;
      return Io::Failed;
    default:
      // OpenSSL 3 reports a TCP close without close_notify this way.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return Io::End;
      }
      return Io::Failed;
  }
}

Stream::Io Stream::WriteSome(const char* src, size_t len, size_t& put) {
  put = 0;
  ERR_clear_error();
  if (SSL_write_ex(ssl_, src, len, &put) == 1) return Io::Done;
  switch (SSL_get_error(ssl_, 0)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    default:
      return Io::Failed;
  }
}

ssize_t Stream::Recv(char* dst, size_t cap, Clock::time_point deadline) {
  for (;;) {
    size_t got = 0;
    switch (Io r = ReadSome(dst, cap, got)) {
      case Io::Done:
        return static_cast<ssize_t>(got);
      case Io::End:
        return 0;
      case Io::WantRead:
      case Io::WantWrite:
        if (!wait(r, deadline)) return -1;
        continue;
      case Io::Failed:
        if (errno == 0) errno = ECONNRESET;
        return -1;
    }
  }
}

std::error_code Stream::SendAll(const iovec* iov, int count) {
  auto sendOne = [&](const char* p, size_t len) -> std::error_code {
    while (len > 0) {
      errno = 0;
      size_t put = 0;
      switch (Io r = WriteSome(p, std::min(len, kPiece * 4), put)) {
        case Io::Done:
          p += put;
          len -= put;
          break;
        case Io::WantRead:
        case Io::WantWrite:
          if (!wait(r, kNoDeadline)) return {errno, std::system_category()};
          break;
        default:
          return {errno != 0 ? errno : EPIPE, std::system_category()};
      }
    }
    return {};
  };
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  if (count > 1 && total <= kCoalesce) {
    char buf[kCoalesce];
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      std::memcpy(buf + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    return sendOne(buf, at);
  }
  for (int i = 0; i < count; ++i) {
    if (auto ec = sendOne(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len)) return ec;
  }
  return {};
}

void Stream::CloseNotify() {
  ERR_clear_error();
  SSL_shutdown(ssl_);  // one try: a peer that does not read loses only the notice
  ERR_clear_error();
}

// ---- Bridge ----

Result<std::unique_ptr<Bridge>> Bridge::Start(Stream& stream) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Fail(std::string("tls: socketpair: ") + std::strerror(errno));
  }
  std::unique_ptr<Bridge> b(new Bridge());
  b->stream_ = &stream;
  b->handlerEnd_.reset(pair[0]);
  b->ourEnd_.reset(pair[1]);
  ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
  try {
    b->thread_ = std::thread([p = b.get()] { p->pump(); });
  } catch (const std::exception& e) {
    return Fail(std::string("tls: bridge: ") + e.what());
  }
  return b;
}

Bridge::~Bridge() {
  handlerEnd_.reset();
  if (thread_.joinable()) thread_.join();
}

// One thread drives both directions, since a TLS stream may not be read and written from
// two threads at once. Each direction holds at most one piece: the next is read only once
// the other side took the last, so a side that stops reading stops the other's writer.
void Bridge::pump() {
  using Io = Stream::Io;
  const int tcp = stream_->Fd(), local = ourEnd_.get();
  std::string toLocal, toTls;  // bytes read from one side, not yet written to the other
  size_t toLocalAt = 0, toTlsAt = 0;
  bool tlsEnded = false, localEnded = false, tlsShut = false;
  // The handler's end is closed (it returned): only what it wrote is left to deliver.
  bool localGone = false;
  Clock::time_point flushUntil = kNoDeadline;
  char buf[kPiece];

  for (;;) {
    short tcpEvents = 0, localEvents = 0;
    bool progressed = false;
    // TLS -> handler
    if (!tlsEnded && !localGone && toLocalAt == toLocal.size()) {
      size_t got = 0;
      Io r = stream_->ReadSome(buf, sizeof buf, got);
      if (r == Io::Done) {
        toLocal.assign(buf, got);
        toLocalAt = 0;
        progressed = true;
      } else if (r == Io::WantRead) {
        tcpEvents |= POLLIN;
      } else if (r == Io::WantWrite) {
        tcpEvents |= POLLOUT;
      } else {
        tlsEnded = true;
        // The peer is done sending (or gone): the handler reads the end of the stream.
        ::shutdown(local, SHUT_WR);
        if (r == Io::Failed) break;
      }
    }
    if (!localGone && toLocalAt < toLocal.size()) {
      ssize_t n =
          ::send(local, toLocal.data() + toLocalAt, toLocal.size() - toLocalAt, MSG_NOSIGNAL);
      if (n > 0) {
        toLocalAt += static_cast<size_t>(n);
        progressed = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        localEvents |= POLLOUT;
      } else if (n < 0 && errno != EINTR) {
        localGone = true;
      }
    }
    // handler -> TLS
    if (!localEnded && toTlsAt == toTls.size()) {
      ssize_t n = ::recv(local, buf, sizeof buf, 0);
      if (n > 0) {
        toTls.assign(buf, static_cast<size_t>(n));
        toTlsAt = 0;
        progressed = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        localEvents |= POLLIN;
      } else if (n == 0 || errno != EINTR) {
        localEnded = true;
      }
    }
    if (toTlsAt < toTls.size()) {
      size_t put = 0;
      Io r = stream_->WriteSome(toTls.data() + toTlsAt, toTls.size() - toTlsAt, put);
      if (r == Io::Done) {
        toTlsAt += put;
        progressed = true;
      } else if (r == Io::WantRead) {
        tcpEvents |= POLLIN;
      } else if (r == Io::WantWrite) {
        tcpEvents |= POLLOUT;
      } else {
        break;
      }
    }
    const bool flushed = localEnded && toTlsAt == toTls.size();
    if (flushed && !tlsShut) {
      // The handler is done sending: so is the connection, after what it wrote.
      stream_->CloseNotify();
      ::shutdown(tcp, SHUT_WR);
      tlsShut = true;
    }
    if (tlsShut && (tlsEnded || localGone)) break;
    if (progressed) continue;
    if (localGone && Clock::now() >= flushUntil) break;

    // A socket with nothing asked of it is left out: its hang-up would wake every poll.
    pollfd fds[2] = {{tcpEvents != 0 ? tcp : -1, tcpEvents, 0},
                     {localGone ? -1 : local, localEvents, 0}};
    if (::poll(fds, 2, pollMs(flushUntil)) < 0 && errno != EINTR) break;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    if (!localGone && (fds[1].revents & POLLHUP) != 0 && localEnded) {
      localGone = true;
      flushUntil = Clock::now() + kBridgeFlush;
    }
  }
  ::shutdown(local, SHUT_RDWR);
}

}  // namespace vestrel::http::tls
