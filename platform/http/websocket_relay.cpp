/*
 * Relays WebSockets between a page and the service behind the proxy, blocking the calling thread
 * for the life of the socket. ServeHTTP checks the page's upgrade, builds the outgoing request,
 * and runs a Session on a private io_context twice: first for the handshake with the service,
 * then, once the page's connection has been taken over, for two pumps that copy bytes in opposite
 * directions. A frame scanner per direction follows frame borders, so that a bad or oversized
 * message is stopped and a Close frame can be slipped in between frames. The registry lets other
 * threads end open relays by posting a close into their io_context.
 */
#include "platform/http/websocket_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/field_list.h"
#include "platform/http/header_map.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/status.h"
#include "platform/http/system_proxy.h"
#include "platform/http/upgrade.h"
#include "platform/http/url.h"

namespace vestrel::http {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// One read per direction at a time, of at most this much.
constexpr size_t kChunk = 64 * 1024;
// How long a closing socket waits for the other ends to answer its Close frames or to
// hang up, before both connections are cut.
constexpr auto kCloseGrace = 1s;
// A refusal's body is passed on up to this size; the rest is not read.
constexpr uint64_t kMaxRefusalBody = 1 << 20;
// Limits the proxy's answer to CONNECT as well as the service's own head; a longer one ends the
// read with an error.
constexpr uint32_t kMaxServiceHead = 64 * 1024;

// Gathers the elements of all values of the field into one list, in order, and gives an empty list
// when the field is absent.
std::vector<std::string> listItems(const HeaderMap& h, std::string_view name) {
  std::vector<std::string> out;
  if (const auto* values = h.Values(name)) {
    ForEachListElement(*values, [&](std::string_view item) { out.emplace_back(item); });
  }
  return out;
}

// Sends until nothing is left, since send may take just part of the bytes. MSG_NOSIGNAL turns a
// hung-up peer into an EPIPE error instead of a SIGPIPE that would end the process. On success ec
// is left untouched, so the caller must pass in a clear one.
void sendAllBlocking(int fd, std::string_view bytes, error_code& ec) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = error_code(errno, boost::system::system_category());
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Fields that describe the connection, never passed either way; the upgrade's own two
// and the Host are written by whoever writes the head.
bool isConnectionField(std::string_view name) {
  for (std::string_view n : {"Connection", "Upgrade", "Keep-Alive", "Proxy-Connection",
                             "Transfer-Encoding", "Content-Length", "Te", "Trailer", "Host"}) {
    if (HeaderMap::EqualFold(name, n)) return true;
  }
  return false;
}

// Writes one line per value, so a field with several values, such as Set-Cookie, keeps them apart.
// The blank line that ends the head is left to the caller, which first adds its own Upgrade and
// Connection lines.
void appendFields(std::string& head, const HeaderMap& h) {
  for (const HeaderMap::Field& f : h) {
    if (isConnectionField(f.name)) continue;
    for (const std::string& v : f.values) head.append(f.name).append(": ").append(v).append("\r\n");
  }
}

// Where to connect and what to ask for. An empty proxyHost means a direct connection; with a
// proxy, host and authority still name the service, since TLS runs end to end through the tunnel.
struct Target {
  bool tls = false;
  std::string host;       // for the lookup, SNI and the certificate
  std::string port;       // digits
  std::string authority;  // host:port for CONNECT
  std::string proxyHost, proxyPort;
  std::string proxyAuthorization;  // "Basic ..." for a proxy URL with user information
};

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the one extra byte, which the
  // resize then drops. A 20-byte digest needs 4 * (22 / 3) = 28 characters, so 29 bytes are
  // reserved.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Must see the request after Rewrite has run, because scheme, host and port are taken from the
// rewritten Target. Failures come back as an Error and nothing is connected here.
Result<Target> targetOf(const Request& out) {
  Target t;
  const std::string& scheme = out.Target.Scheme;
  if (scheme == "https" || scheme == "wss") {
    t.tls = true;
  } else if (scheme != "http" && scheme != "ws") {
    return Fail("websocket: the service's scheme is not http or https: " + scheme);
  }
  t.host = out.Target.Hostname();
  if (t.host.empty()) return Fail("websocket: the service's URL has no host");
  t.port = out.Target.Port();
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  // Hostname() strips IPv6 brackets, so a colon in the host marks an IPv6 address that needs them
  // back: "::1" with port 443 becomes "[::1]:443".
  t.authority =
      (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
  // The proxy a browser would take for the page's own scheme: the https one for wss.
  std::string proxy = ProxyFor(t.tls ? "https" : "http", out.Target.Host);
  if (!proxy.empty()) {
    auto p = ParseURL(proxy);
    if (!p || p->Scheme != "http" || p->Hostname().empty()) {
      // Named by its kind alone: the URL may hold the user's proxy password.
      std::string kind = proxy.substr(0, proxy.find(':'));
      return Fail("websocket: the desktop's proxy is " + kind + ", not an http proxy");
    }
    t.proxyHost = p->Hostname();
    t.proxyPort = p->Port().empty() ? "80" : p->Port();
    // PathUnescape rather than QueryUnescape, because a literal "+" in a password must stay one:
    // "ann:p%2Bq+r" gives "ann:p+q+r", where the query rules would turn the second plus into a
    // space.
    if (p->HasUser) {
      // As libcurl does for the other requests: the URL's user and password, once decoded.
      auto user = PathUnescape(p->User);
      if (!user) return Fail("websocket: the desktop's proxy has malformed user information");
      t.proxyAuthorization = "Basic " + base64(*user);
    }
  }
  return t;
}

// Used to leave out SNI for addresses, as the server_name extension carries DNS names and not IP
// addresses.
bool isIPLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Upgrade is compared as a whole value, while Connection is a list in which "upgrade" may stand
// beside other tokens, as in "keep-alive, Upgrade".
bool IsWebSocketUpgrade(const HeaderMap& header) {
  return HeaderMap::EqualFold(TrimOWS(header.Get("Upgrade")), "websocket") &&
         ListContains(header.Values("Connection"), "upgrade");
}

// Computes what the service has to send back to show that it understood the handshake: the SHA-1
// of the key text, not decoded, followed by the protocol's fixed GUID, in base64. A 24-character
// key makes 60 bytes of input and a 28-character result.
std::string WebSocketAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text.append(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Builds a complete Close frame. The payload stays within 125 bytes, so its length fits the 7-bit
// field and no extended length is needed. The code goes out high byte first: 1001 is 0x03E9, sent
// as 03 E9. The protocol has clients mask their frames, so masked is true toward the service,
// where the relay is the client, and false toward the page.
std::string CloseFrame(uint16_t code, std::string_view reason, bool masked) {
  // A control frame carries at most 125 bytes: the code and 123 of the reason.
  reason = reason.substr(0, 123);
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  std::string frame;
  frame.push_back(static_cast<char>(0x88));
  frame.push_back(static_cast<char>(payload.size() | (masked ? 0x80 : 0)));
  if (masked) {
    unsigned char key[4] = {};
    if (::RAND_bytes(key, sizeof key) != 1) std::memset(key, 0x5a, sizeof key);
    frame.append(reinterpret_cast<char*>(key), sizeof key);
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  frame.append(payload);
  return frame;
}

// ---- WebSocketFrameScanner ----

WebSocketFrameScanner::Step WebSocketFrameScanner::Feed(std::string_view bytes) {
  // Takes the next piece of one direction, cut at arbitrary places, and says how many of its bytes
  // may be passed on. Payload is skipped by count, without a copy; the header bytes, the payload
  // still due and the running message size carry over to the next call. Pieces must therefore be
  // fed in stream order, with none left out.
  Step step;
  size_t i = 0;
  while (i < bytes.size()) {
    if (payloadLeft_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(payloadLeft_, bytes.size() - i));
      i += n;
      payloadLeft_ -= n;
      continue;
    }
    const size_t headerStart = i;
    const bool startedHere = headerGot_ == 0;
    // Worked out anew after each byte, since the header's length is known only from its second
    // byte. For 82 FE it starts at 2, then becomes 2 + 2 + 4 = 8: a 16-bit length and a mask key.
    // The longest header is 2 + 8 + 4 = 14 bytes.
    auto need = [&]() -> size_t {
      if (headerGot_ < 2) return 2;
      const unsigned len7 = header_[1] & 0x7f;
      return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
    };
    while (i < bytes.size() && headerGot_ < need()) {
      header_[headerGot_++] = static_cast<unsigned char>(bytes[i++]);
    }
    if (headerGot_ < need()) break;  // the rest of the header comes with the next piece

    // Holds back the refused frame from its first header byte on. If the header began in an
    // earlier piece, those bytes have already been passed on: Pass is then 0 and BoundaryAfterPass
    // false, which tells pump that the far side is stuck inside a frame and has to be cut.
    auto refuse = [&](Verdict v) {
      step.Pass = headerStart;
      step.Is = v;
      step.BoundaryAfterPass = startedHere;
      return step;
    };
    const unsigned opcode = header_[0] & 0x0f;
    const bool masked = (header_[1] & 0x80) != 0;
    const unsigned len7 = header_[1] & 0x7f;
    uint64_t len = len7;
    if (len7 == 126) {
      len = (uint64_t{header_[2]} << 8) | header_[3];
    } else if (len7 == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | header_[2 + k];
      // The protocol requires the top bit of a 64-bit length to be zero.
      if (len >> 63) return refuse(Verdict::BadFrame);
    }
    // Masking is fixed by direction: the page's frames must carry a mask and the service's must
    // not, as set when Session builds its two scanners.
    if (masked != masked_) return refuse(Verdict::BadFrame);
    if (opcode >= 8) {
      // Control frames may be neither fragmented nor longer than 125 bytes.
      if (len > 125 || !(header_[0] & 0x80)) return refuse(Verdict::BadFrame);
      if (opcode == 8) sawClose_ = true;
    } else {
      // Adds up the fragments of a message, with opcode 0 continuing the one before. Control
      // frames do not come here, so a ping between fragments leaves the sum alone. With a limit of
      // 1000, a 600-byte fragment followed by a 500-byte continuation reaches 1100 and is refused
      // at the second header, before its payload goes out.
      message_ = opcode == 0 ? message_ + len : len;
      if (message_ > max_) return refuse(Verdict::TooBig);
    }
    // The header is done. With an empty payload the scanner is at once back at a frame boundary.
    headerGot_ = 0;
    payloadLeft_ = len;
  }
  step.Pass = bytes.size();
  step.BoundaryAfterPass = AtBoundary();
  return step;
}

// ---- WebSocketRegistry ----

void WebSocketRegistry::CloseAll(uint16_t code, const std::string& reason) {
  std::lock_guard lk(mu_);
  for (auto& [id, closer] : open_) closer(code, reason);
}

size_t WebSocketRegistry::Open() const {
  std::lock_guard lk(mu_);
  return open_.size();
}

uint64_t WebSocketRegistry::Add(Closer closer) {
  std::lock_guard lk(mu_);
  uint64_t id = next_++;
  open_.emplace(id, std::move(closer));
  return id;
}

void WebSocketRegistry::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  open_.erase(id);
}

// ---- the relay ----

struct WebSocketRelay::Impl {
  WebSocketRelayOptions opts;
  // One store for the process's relays: the bundle is parsed once, not per socket.
  mutable std::once_flag tlsOnce;
  mutable std::unique_ptr<ssl::context> tls;
  mutable std::string tlsError;

  // Returns null when the CA file cannot be read. The lambda returns normally even then, so
  // call_once counts it as done: later calls do not try again and also get null, with the reason
  // still in tlsError. call_once also makes both fields visible to the other threads that pass
  // through it.
  ssl::context* tlsContext() const {
    std::call_once(tlsOnce, [&] {
      auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      ctx->load_verify_file(opts.CAFile, ec);
      if (ec) {
        tlsError = "websocket: reading " + opts.CAFile + ": " + ec.message();
        return;
      }
      ctx->set_verify_mode(ssl::verify_peer);
      ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      tls = std::move(ctx);
    });
    return tls.get();
  }
};

namespace {

// The values index the two-element state arrays of Session.
enum Side { kPage = 0, kService = 1 };

// One relayed socket: the way to the service and its handshake, then both directions.
// Everything runs on one io_context on the page's connection thread.
class Session {
 public:
  Session(asio::io_context& ioc, const WebSocketRelayOptions& opts)
      : ioc_(ioc),
        opts_(opts),
        serviceTcp_(ioc),
        page_(ioc),
        timer_(ioc),
        graceTimer_(ioc),
        scanFromPage_(true, opts.MaxMessageBytes),
        scanFromService_(false, opts.MaxMessageBytes) {}

  // ---- phase 1: the service's answer head ----

  asio::awaitable<void> handshake(Target t, ssl::context* ctx, std::string requestHead) {
    error_code ec;
    // Keeps the first failure. The timeout works by closing the socket, which shows up as some
    // ordinary error of the pending operation, so the flag is what adds the real cause to the
    // text.
    auto fail = [&](std::string what) {
      if (!error_) error_ = Error("websocket: " + what + (timedOut_ ? ": timed out" : ""));
    };
    tcp::resolver resolver(ioc_);
    // With a proxy, the proxy's name is the one looked up here; the service's name travels
    // unresolved in the CONNECT line.
    const std::string& host = t.proxyHost.empty() ? t.host : t.proxyHost;
    const std::string& port = t.proxyHost.empty() ? t.port : t.proxyPort;
    auto found =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("looking up " + host + ": " + ec.message());
    co_await asio::async_connect(serviceTcp_, found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connecting to " + host + ":" + port + ": " + ec.message());
    serviceTcp_.set_option(tcp::no_delay(true), ec);

    // The tunnel is asked for with plain ws and http services too, so that what follows is the
    // same exchange with or without a proxy.
    if (!t.proxyHost.empty()) {
      std::string connect = "CONNECT " + t.authority + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
      if (!t.proxyAuthorization.empty()) {
        connect += "Proxy-Authorization: " + t.proxyAuthorization + "\r\n";
      }
      connect += "\r\n";
      co_await asio::async_write(serviceTcp_, asio::buffer(connect),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("asking the proxy for a tunnel: " + ec.message());
      bhttp::response_parser<bhttp::empty_body> answer;
      answer.header_limit(kMaxServiceHead);
      co_await bhttp::async_read_header(serviceTcp_, buf_, answer,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("the proxy's answer to CONNECT: " + ec.message());
      if (answer.get().result_int() / 100 != 2) {
        co_return fail("the proxy refused the tunnel to " + t.authority + " with " +
                       std::to_string(answer.get().result_int()));
      }
      // The parser may read past the head into buf_. Bytes left there would be missed by the TLS
      // handshake, which reads from the socket itself, or be taken for the start of the service's
      // answer on a plain connection.
      if (buf_.size() > 0) co_return fail("the proxy sent more than its answer to CONNECT");
    }

    if (t.tls) {
      tls_.emplace(serviceTcp_, *ctx);
      SSL* native = tls_->native_handle();
      if (!isIPLiteral(t.host)) ::SSL_set_tlsext_host_name(native, t.host.c_str());
      // A length byte followed by the name, as ALPN encodes its list. Offering just http/1.1 keeps
      // the service from choosing HTTP/2, which has no Upgrade header mechanism.
      static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      ::SSL_set_alpn_protos(native, kAlpn, sizeof kAlpn);
      tls_->set_verify_mode(ssl::verify_peer);
      // Checks the certificate against the service's name, also when the TCP connection leads to a
      // proxy.
      tls_->set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls_->async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("TLS with " + t.authority + ": " + ec.message());
      co_await exchange(*tls_, requestHead);
    } else {
      co_await exchange(serviceTcp_, requestHead);
    }
  }

  // Sends the request and reads the answer over plain TCP or TLS alike. On a 101 it stops after
  // the head: frames the service sent right behind it stay in buf_, and start hands them to the
  // pump. A refusal's body is read as well, and an error there is dropped because the head is
  // already an answer.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& s, const std::string& requestHead) {
    error_code ec;
    co_await asio::async_write(s, asio::buffer(requestHead),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      error_ = Error("websocket: sending the upgrade: " + ec.message());
      co_return;
    }
    answer_.header_limit(kMaxServiceHead);
    answer_.body_limit(kMaxRefusalBody);
    co_await bhttp::async_read_header(s, buf_, answer_,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      error_ = Error(std::string("websocket: the service's answer: ") + ec.message() +
                     (timedOut_ ? ": timed out" : ""));
      co_return;
    }
    answered_ = true;
    if (answer_.get().result_int() == 101) co_return;
    // A refusal: its body too, as far as it goes.
    co_await bhttp::async_read(s, buf_, answer_, asio::redirect_error(asio::use_awaitable, ec));
  }

  // Closing the socket makes the operation pending on it finish with an error, which brings
  // handshake to its end. The flag is set first so that the error can be told as a timeout. A
  // cancelled wait arrives with ec set and does nothing.
  void startTimer(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([this](error_code ec) {
      if (ec) return;
      timedOut_ = true;
      error_code ignored;
      serviceTcp_.close(ignored);
    });
  }
  void stopTimer() { timer_.cancel(); }

  // The outcome ServeHTTP reads after the first run. answered_ turns true with the head, so a
  // refusal whose body breaks off still counts as answered.
  std::optional<Error> error_;
  bool answered_ = false;
  bhttp::response_parser<bhttp::string_body> answer_;

  // ---- phase 2: both directions ----

  Result<void> adoptPage(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      return Fail("websocket: getsockname");
    // page_ closes the descriptor it owns, so it gets a duplicate and the one passed in stays the
    // caller's.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Fail("websocket: dup: " + std::string(std::strerror(errno)));
    error_code ec;
    // Over TLS the server hands over one end of a socket pair (AF_UNIX) that it carries
    // through TLS; reads, writes and shutdowns are the same calls there, so the socket is
    // taken as a TCP one, with the family only a tag.
    page_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), copy, ec);
    if (ec) {
      ::close(copy);
      return Fail("websocket: " + ec.message());
    }
    return {};
  }

  // Called between the two runs. Bytes that came in along with either head, the page's first
  // frames or the service's, go through the pumps as their first piece, so they are scanned like
  // the rest and stay ahead of later reads.
  void start(std::string fromPage) {
    relaying_ = true;
    auto serviceFirst = std::string(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    if (tls_) {
      spawn(pump(page_, *tls_, kPage, kService, scanFromPage_, std::move(fromPage)));
      spawn(pump(*tls_, page_, kService, kPage, scanFromService_, std::move(serviceFirst)));
    } else {
      spawn(pump(page_, serviceTcp_, kPage, kService, scanFromPage_, std::move(fromPage)));
      spawn(pump(serviceTcp_, page_, kService, kPage, scanFromService_, std::move(serviceFirst)));
    }
  }

  // From any thread. While the service's answer is awaited, the attempt is given up (the
  // page gets what an unreachable service gives); once relaying, both sides get the Close.
  void postClose(uint16_t code, std::string reason) {
    asio::post(ioc_, [this, code, reason = std::move(reason)] {
      if (relaying_) return closeBoth(code, reason);
      abandoned_ = true;
      error_code ignored;
      serviceTcp_.close(ignored);
    });
  }
  bool abandoned_ = false;

 private:
  // Counted here and not when the pump first runs: a close posted between the two runs is handled
  // before the pumps start, and closeBoth would take a count of 0 for a relay that is over.
  void spawn(asio::awaitable<void> a) {
    ++pumps_;
    asio::co_spawn(ioc_, std::move(a), asio::detached);
  }

  // What is written to the service was read from the page, so the page's scanner knows whether the
  // service is at a frame boundary, and the other way round.
  WebSocketFrameScanner& scanInto(Side to) {
    return to == kService ? scanFromPage_ : scanFromService_;
  }

  // Copies one direction until its source ends or fails. When the far side has been closed or
  // lost, the loop goes on reading and throws the bytes away, since the source's end shows up only
  // in a read. The last pump to finish cancels the timers, without which the io_context would keep
  // running until they expire.
  template <class Src, class Dst>
  asio::awaitable<void> pump(Src& src, Dst& dst, Side from, Side to, WebSocketFrameScanner& scan,
                             std::string first) {
    std::vector<char> buf(kChunk);
    error_code ec;
    bool initial = !first.empty();
    for (;;) {
      std::string_view piece;
      if (initial) {
        piece = first;
        initial = false;
      } else {
        size_t n = co_await src.async_read_some(asio::buffer(buf),
                                                asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        piece = std::string_view(buf.data(), n);
      }
      // The far side has its Close from us, or is gone: what follows is not for it.
      if (closeQueued_[to] || gone_[to]) continue;
      auto step = scan.Feed(piece);
      if (step.Pass > 0) {
        // Tells closeBoth to keep off this stream: two async_write calls at once on one stream
        // could mix their bytes. A close asked for meanwhile is sent by the afterWrite call below,
        // once the write is done.
        writing_[to] = true;
        co_await asio::async_write(dst, asio::buffer(piece.data(), step.Pass),
                                   asio::redirect_error(asio::use_awaitable, ec));
        writing_[to] = false;
        if (ec) {
          goneAway(to);
          continue;
        }
      }
      if (step.Is != WebSocketFrameScanner::Verdict::Ok) {
        const bool big = step.Is == WebSocketFrameScanner::Verdict::TooBig;
        // Part of a refused header has already reached the far side, so a Close frame would be
        // read as the rest of that header; ending the connection is what remains.
        if (!step.BoundaryAfterPass) cut(to);
        closeBoth(big ? kCloseTooBig : kCloseProtocolError, big ? "message too big" : "bad frame");
        continue;
      }
      if (scan.SawClose()) carriedClose_[to] = true;
      // Both ends have been sent the other's Close, so the closing handshake is complete and what
      // is left is waiting for them to hang up.
      if (carriedClose_[kPage] && carriedClose_[kService]) armGrace();
      if (want_ && !closeQueued_[to]) afterWrite(to);
    }
    goneAway(from);
    if (--pumps_ == 0) {
      timer_.cancel();
      graceTimer_.cancel();
    }
  }

  // Where a Close of ours waits for the side's direction to reach a frame boundary.
  void afterWrite(Side to) {
    // Inside a frame, the bytes of a Close would be taken for payload. A side waiting for the rest
    // of a large message is therefore cut instead of being sent one.
    if (scanInto(to).AtBoundary()) {
      sendClose(to);
    } else {
      cut(to);
    }
  }

  // The first call wins: its code and reason are kept and later ones are ignored, so a side gets
  // no second Close frame from the relay.
  void closeBoth(uint16_t code, const std::string& reason) {
    if (want_ || pumps_ == 0) return;  // both directions over already
    want_ = true;
    code_ = code;
    reason_ = reason;
    for (Side s : {kPage, kService}) {
      if (gone_[s] || closeQueued_[s] || writing_[s])
        continue;  // a writer sends it after its write
      afterWrite(s);
    }
    armGrace();
  }

  void sendClose(Side to) {
    // Set before the write starts, so that the pump toward this side drops what it reads from now
    // on and nothing follows the Close.
    closeQueued_[to] = true;
    // The completion handler holds a share of the frame, because asio's buffer does not own its
    // bytes and they must live until the write is done.
    auto frame = std::make_shared<std::string>(CloseFrame(code_, reason_, to == kService));
    auto done = [this, frame, to](error_code ec, size_t) {
      if (ec) goneAway(to);
    };
    if (to == kPage) {
      asio::async_write(page_, asio::buffer(*frame), done);
    } else if (tls_) {
      asio::async_write(*tls_, asio::buffer(*frame), done);
    } else {
      asio::async_write(serviceTcp_, asio::buffer(*frame), done);
    }
  }

  // Both ways closing: each end gets a second to answer and hang up.
  void armGrace() {
    // Later triggers do not move the deadline: if a Close goes out at 0 s and a side drops at 0.8
    // s, both are still cut at 1 s.
    if (graceArmed_) return;
    graceArmed_ = true;
    graceTimer_.expires_after(kCloseGrace);
    graceTimer_.async_wait([this](error_code ec) {
      if (ec) return;
      cut(kPage);
      cut(kService);
    });
  }

  // A side that went away (its end of the stream, an error): the other one is told by its
  // connection ending without a Close frame of ours unless one was carried already.
  void goneAway(Side s) {
    // Reached from the side's own read as well as from a failed write to it, possibly both; the
    // first call does the work. Shutting down just the sending half of the other side leaves its
    // pump able to read until that side hangs up or the grace time ends.
    if (gone_[s]) return;
    gone_[s] = true;
    cut(s);
    Side other = s == kPage ? kService : kPage;
    if (!gone_[other]) {
      error_code ignored;
      // After what is being written to it: shutdown sends FIN behind the queued bytes.
      if (other == kPage) {
        page_.shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        serviceTcp_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      armGrace();
    }
  }

  // The shutdown ends the connection even while another descriptor still refers to the same
  // socket, as can be the case for the duplicated page_; close alone would merely drop this one.
  // Errors are ignored, so cutting a side twice does no harm.
  void cut(Side s) {
    error_code ignored;
    if (s == kPage) {
      page_.shutdown(tcp::socket::shutdown_both, ignored);
      page_.close(ignored);
    } else {
      serviceTcp_.shutdown(tcp::socket::shutdown_both, ignored);
      serviceTcp_.close(ignored);
    }
  }

  asio::io_context& ioc_;
  const WebSocketRelayOptions& opts_;
  tcp::socket serviceTcp_;
  // Wraps serviceTcp_ by reference, so it is declared after it and destroyed before it, and
  // closing serviceTcp_ ends the TLS stream too.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  tcp::socket page_;
  asio::steady_timer timer_, graceTimer_;
  // Shared by the reads of the proxy's answer and of the service's, then emptied by start.
  boost::beast::flat_buffer buf_;
  bool timedOut_ = false;
  WebSocketFrameScanner scanFromPage_, scanFromService_;

  bool relaying_ = false;
  int pumps_ = 0;
  // Indexed by the side that receives. writing_, closeQueued_ and carriedClose_ describe the
  // stream toward that side: carriedClose_[kService] means a Close from the page was passed on to
  // the service, while closeQueued_[kService] means the relay sent its own.
  bool gone_[2] = {false, false};
  bool writing_[2] = {false, false};
  bool closeQueued_[2] = {false, false};
  bool carriedClose_[2] = {false, false};
  bool want_ = false;
  bool graceArmed_ = false;
  uint16_t code_ = kCloseGoingAway;
  std::string reason_;
};

// The body is already complete in memory, so its real size becomes the Content-Length. The
// service's own Content-Length and Transfer-Encoding are dropped, as they described the transfer
// on its connection.
void writeRefusal(ResponseWriter& w, const Response& resp, std::string_view body) {
  for (const HeaderMap::Field& f : resp.Header) {
    if (isConnectionField(f.name)) continue;
    for (const std::string& v : f.values) w.Header().Add(f.name, v);
  }
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(resp.Status);
  if (!body.empty()) (void)w.Write(body);
}

}  // namespace

WebSocketRelay::WebSocketRelay(WebSocketRelayOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

// Defined here, where Impl is a complete type, as its owning pointer needs in order to delete it.
WebSocketRelay::~WebSocketRelay() = default;

// Until Take succeeds, a failure can still be answered as ordinary HTTP through w; after that the
// relay writes to the socket itself and can just end the connection. The page's Sec-WebSocket
// fields travel on to the service, so the key checked here is also the one the service's accept
// value is tested against.
void WebSocketRelay::ServeHTTP(ResponseWriter& w, Request& r) const {
  const WebSocketRelayOptions& opts = impl_->opts;
  if (r.Method != "GET" || !IsWebSocketUpgrade(r.Header)) {
    return WriteError(w, "400 bad request: not a WebSocket upgrade", 400);
  }
  if (TrimOWS(r.Header.Get("Sec-WebSocket-Version")) != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    return WriteError(w, "426 upgrade required", 426);
  }
  const std::string key(TrimOWS(r.Header.Get("Sec-WebSocket-Key")));
  // A key is 16 bytes in base64, which gives 4 * 6 = 24 characters ending in two padding signs.
  if (key.size() != 24 || !key.ends_with("==") || r.ContentLength != 0) {
    return WriteError(w, "400 bad request: malformed WebSocket upgrade", 400);
  }
  if (!r.Takeover) return WriteError(w, "501 not implemented", 501);

  // The request the service gets: as every forwarded request, then the upgrade's own.
  Request out;
  out.Method = "GET";
  out.Target = r.Target;
  out.RequestURI = r.RequestURI;
  out.Header = r.Header;
  out.Host = r.Host;
  out.RemoteAddr = r.RemoteAddr;
  if (opts.Rewrite) opts.Rewrite(out);
  // Has to come before the head is written: the page's Connection and Upgrade belong to its own
  // connection, and the head gets fresh ones.
  RemoveHopByHop(out.Header);
  auto target = targetOf(out);
  auto noAnswer = [&](const Error& err) {
    if (opts.ErrorHandler) return opts.ErrorHandler(w, err);
    WriteError(w, "502 bad gateway", 502);
  };
  if (!target) return noAnswer(target.error());
  ssl::context* ctx = nullptr;
  if (target->tls) {
    ctx = impl_->tlsContext();
    if (!ctx) return noAnswer(Error(impl_->tlsError));
  }
  std::string head = "GET " + out.Target.RequestURI() +
                     " HTTP/1.1\r\nHost: " + (out.Host.empty() ? out.Target.Host : out.Host) +
                     "\r\n";
  appendFields(head, out.Header);
  head.append("Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n");

  asio::io_context ioc(1);
  Session session(ioc, opts);
  // Registered from the first connection attempt, so quitting or going offline does not
  // wait out a handshake.
  struct Registration {
    // Declared after session so that it is destroyed first: the closer refers to session and must
    // be out of the registry before session goes. Without a registry the id stays 0 and the
    // destructor does nothing.
    WebSocketRegistry* registry;
    uint64_t id = 0;
    ~Registration() {
      if (registry) registry->Remove(id);
    }
  } registration{opts.Registry};
  if (opts.Registry) {
    registration.id = opts.Registry->Add([&session](uint16_t code, std::string reason) {
      session.postClose(code, std::move(reason));
    });
  }
  session.startTimer(opts.HandshakeTimeout);
  // The completion handler also runs when an exception leaves handshake. Cancelling the timer lets
  // run return at once instead of waiting out the timeout.
  asio::co_spawn(ioc, session.handshake(std::move(*target), ctx, std::move(head)),
                 [&](std::exception_ptr) { session.stopTimer(); });
  ioc.run();
  // Looked at before answered_, so a close that arrives while a refusal's body is being read still
  // gives up the attempt.
  if (session.abandoned_) return noAnswer(Error("websocket: closed while the service was asked"));
  if (!session.answered_) return noAnswer(session.error_.value_or(Error("websocket: no answer")));

  const auto& msg = session.answer_.get();
  Response resp;
  resp.Status = msg.result_int();
  for (const auto& f : msg) {
    (void)resp.Header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                          std::string_view(f.value().data(), f.value().size()));
  }
  if (resp.Status != 101) {
    if (opts.ModifyResponse) opts.ModifyResponse(resp);
    return writeRefusal(w, resp, msg.body());
  }
  // A 101 the page's own end would refuse is not passed on as one.
  std::string chosen(TrimOWS(resp.Header.Get("Sec-WebSocket-Protocol")));
  // Taken from the page's own request and not from the rewritten one, as the page will accept just
  // a subprotocol it offered, or none.
  auto offered = listItems(r.Header, "Sec-WebSocket-Protocol");
  bool upgradeOk =
      HeaderMap::EqualFold(TrimOWS(resp.Header.Get("Upgrade")), "websocket") &&
      ListContains(resp.Header.Values("Connection"), "upgrade") &&
      TrimOWS(resp.Header.Get("Sec-WebSocket-Accept")) == WebSocketAccept(key) &&
      (chosen.empty() || std::find(offered.begin(), offered.end(), chosen) != offered.end());
  // Runs after upgradeOk has been settled, so the verdict rests on what the service sent and not
  // on what the hook made of it.
  if (opts.ModifyResponse) opts.ModifyResponse(resp);
  if (!upgradeOk) return WriteError(w, "502 bad gateway: the service's upgrade is not valid", 502);

  auto taken = r.Takeover->Take();
  if (!taken) return;
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\n";
  appendFields(answer, resp.Header);
  answer.append("Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  error_code ec;
  // Sent before the pumps exist, so the page sees the 101 ahead of the first frame. It relies on a
  // blocking socket; asio switches a socket to non-blocking mode for its asynchronous operations,
  // and a duplicate shares that mode with the original.
  sendAllBlocking(taken->Fd, answer, ec);
  if (ec || !session.adoptPage(taken->Fd)) return;

  // The first run ended for lack of work, which leaves the io_context stopped; without restart the
  // second run would return immediately and relay nothing.
  ioc.restart();
  session.start(std::move(taken->Pending));
  ioc.run();
  // Handlers a late CloseAll posted before the registration ends are dropped with the
  // io_context, never run.
}

}  // namespace vestrel::http
