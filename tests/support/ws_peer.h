#pragma once
// WebSocket ends for tests that show every frame: a client that writes exactly the frames
// a test gives it (masked, as a browser's), and a loopback service that answers the
// upgrade and then speaks frame by frame, over plain TCP or TLS (from files or an identity
// in memory). Every read is bounded in time; WsService::Stop() (also run by the destructor)
// ends every connection.
//
// The service echoes each data frame as it came (fin, opcode and the compression bit kept), answers
// a ping with a pong of the same payload and a Close with the same Close, and obeys text frames
// that begin with "cmd:":
//   cmd:close CODE REASON  sends that Close and hangs up once the client answers
//   cmd:ping PAYLOAD       sends a ping
//   cmd:fragments          sends "Hel" and "lo" as one text message in two frames
//   cmd:die                drops the connection at once (a reset, no Close)
//   cmd:flood              sends 64 KiB binary messages until the connection ends
//   cmd:stall              reads nothing more until the service stops
//   cmd:cookie             sends the Cookie field its upgrade came with, as text
// Plain requests (the health probe, a page) get "ok", or PageHTML for "/" (any query).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/tls_identity.h"
#include "platform/http/websocket_relay.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/ports.h"
#include "tests/support/raw_http.h"

namespace vestrel::testing {

// One connection's bytes, plain or through TLS; every wait bounded.
class Wire {
 public:
  Wire() = default;
  Wire(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Wire() {
    if (ssl_) ::SSL_free(ssl_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  int Fd() const { return fd_; }
  bool Send(std::string_view bytes) {
    std::lock_guard lk(sendMu_);
    while (!bytes.empty()) {
      ssize_t n = ssl_ ? ::SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        if (!ssl_ && n < 0 && errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Bytes read, 0 when the connection ended or failed, -1 when patience ran out.
  ssize_t Recv(char* dst, size_t cap, std::chrono::milliseconds patience) {
    if (!(ssl_ && ::SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(patience.count()));
      if (r == 0) return -1;
      if (r < 0) return 0;
    }
    ssize_t n = ssl_ ? ::SSL_read(ssl_, dst, static_cast<int>(cap)) : ::recv(fd_, dst, cap, 0);
    return n > 0 ? n : 0;
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::mutex sendMu_;
};

struct WsFrame {
  bool Fin = true;
  int Opcode = 1;  // 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string Payload;
  bool Rsv1 = false;  // "compressed" where permessage-deflate was agreed

  static WsFrame Close(uint16_t code, std::string_view reason) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code & 0xff));
    p.append(reason);
    return {true, 8, p};
  }
  uint16_t CloseCode() const {
    if (Opcode != 8 || Payload.size() < 2) return 0;
    return static_cast<uint16_t>((static_cast<unsigned char>(Payload[0]) << 8) |
                                 static_cast<unsigned char>(Payload[1]));
  }
  std::string CloseReason() const { return Payload.size() > 2 ? Payload.substr(2) : ""; }
};

inline std::string EncodeWsFrame(const WsFrame& f, bool mask) {
  std::string out;
  out.push_back(static_cast<char>((f.Fin ? 0x80 : 0) | (f.Rsv1 ? 0x40 : 0) | (f.Opcode & 0x0f)));
  const uint64_t len = f.Payload.size();
  const char m = mask ? static_cast<char>(0x80) : 0;
  if (len < 126) {
    out.push_back(static_cast<char>(m | static_cast<char>(len)));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  if (!mask) return out.append(f.Payload);
  unsigned char key[4];
  ::RAND_bytes(key, 4);
  out.append(reinterpret_cast<char*>(key), 4);
  const size_t at = out.size();
  out.append(f.Payload);
  for (size_t i = 0; i < f.Payload.size(); ++i)
    out[at + i] = static_cast<char>(out[at + i] ^ key[i % 4]);
  return out;
}

// Frames over a Wire, as a client (masking what it sends) or a server.
class WsPeer {
 public:
  WsPeer(Wire& wire, bool client) : wire_(wire), client_(client) {}

  bool Send(const WsFrame& f) { return wire_.Send(EncodeWsFrame(f, client_)); }
  bool SendText(std::string_view text) { return Send({true, 1, std::string(text)}); }

  // The next frame; nothing when the connection ended (Ended() then) or patience ran out.
  std::optional<WsFrame> Read(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto f = parse()) return f;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = wire_.Recv(chunk, sizeof chunk, left);
      if (n == 0) {
        ended_ = true;
        return std::nullopt;
      }
      if (n < 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // A whole message: its frames joined (control frames in between are skipped).
  std::optional<WsFrame> ReadMessage(
      std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    WsFrame whole;
    bool started = false;
    for (;;) {
      auto f = Read(patience);
      if (!f) return std::nullopt;
      if (f->Opcode >= 8) {
        if (f->Opcode == 8) return f;
        continue;
      }
      if (!started) {
        whole.Opcode = f->Opcode;
        started = true;
      }
      whole.Payload += f->Payload;
      if (f->Fin) return whole;
    }
  }
  bool Ended() const { return ended_; }
  std::string& Buffered() { return buf_; }

 private:
  std::optional<WsFrame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    size_t at = 2;
    uint64_t len = b[1] & 0x7f;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
      at = 10;
    }
    const bool masked = b[1] & 0x80;
    unsigned char key[4] = {};
    if (masked) {
      if (buf_.size() < at + 4) return std::nullopt;
      std::memcpy(key, b + at, 4);
      at += 4;
    }
    if (buf_.size() < at + len) return std::nullopt;
    WsFrame f{(b[0] & 0x80) != 0, b[0] & 0x0f, buf_.substr(at, len), (b[0] & 0x40) != 0};
    if (masked) {
      for (size_t i = 0; i < f.Payload.size(); ++i)
        f.Payload[i] = static_cast<char>(f.Payload[i] ^ key[i % 4]);
    }
    buf_.erase(0, at + len);
    return f;
  }

  Wire& wire_;
  bool client_;
  std::string buf_;
  bool ended_ = false;
};

// Writes an upgrade request for path (with extra fields, each "Name: value") and reads the
// answer's head; frames that came behind it stay in the peer's buffer.
inline RawResponse WsHandshake(Wire& wire, WsPeer& peer, std::string_view host,
                               std::string_view path, const std::vector<std::string>& extra = {}) {
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& e : extra) req += e + "\r\n";
  req += "\r\n";
  RawResponse r;
  if (!wire.Send(req)) {
    r.Error = "send failed";
    return r;
  }
  std::string& buf = peer.Buffered();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char chunk[16384];
    ssize_t n = wire.Recv(chunk, sizeof chunk, std::chrono::milliseconds(200));
    if (n == 0 || std::chrono::steady_clock::now() > until) {
      r.Error = "no head";
      return r;
    }
    if (n > 0) buf.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = buf.find("\r\n\r\n") + 4;
  ParseHead(buf.substr(0, end), r);
  r.Complete = true;
  buf.erase(0, end);
  if (r.Status != 101) {
    // A refusal's body, as far as Content-Length says and what has come.
    size_t want = r.Header.Get("Content-Length").empty()
                      ? 0
                      : std::stoul(std::string(r.Header.Get("Content-Length")));
    while (buf.size() < want) {
      char chunk[16384];
      ssize_t n = wire.Recv(chunk, sizeof chunk, std::chrono::seconds(5));
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    r.Body = buf.substr(0, want);
  }
  return r;
}

// A TLS client context that trusts the system bundle and checks host names.
inline SSL* ClientTls(int fd, const std::string& host) {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = ::SSL_CTX_new(TLS_client_method());
    ::SSL_CTX_load_verify_locations(c, "/etc/ssl/certs/ca-certificates.crt", nullptr);
    ::SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    return c;
  }();
  SSL* ssl = ::SSL_new(ctx);
  ::SSL_set_fd(ssl, fd);
  ::SSL_set_tlsext_host_name(ssl, host.c_str());
  ::SSL_set1_host(ssl, host.c_str());
  if (::SSL_connect(ssl) != 1) {
    ::SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

struct WsServiceOptions {
  // For TLS: the server's key and certificate (PEM files); empty: plain TCP.
  std::string KeyFile = {}, CertFile = {};
  // Set on the 101 answer when not empty.
  std::string SetCookie = {};
  // Requests for this path are refused with 401 and a Set-Cookie of "refused=1".
  std::string RefusePath = "/refuse";
  // The answer to a plain GET of "/" (text/html) when not empty, for a window to load a
  // page that opens sockets here; every other plain request gets "ok".
  std::string PageHTML = {};
  // Whether an offer of permessage-deflate is taken. The service never inflates: a client
  // that compresses (a browser does) gets its frames echoed, but its "cmd:" texts go unread
  // unless this is off.
  bool AgreeToCompression = true;
  // For TLS from memory instead of files (a test's shared identity, say): wss and https.
  std::optional<http::TlsIdentity> Tls = {};
};

class WsService {
 public:
  explicit WsService(WsServiceOptions opts = {}) : opts_(std::move(opts)) {
    if (!opts_.CertFile.empty()) {
      ctx_ = ::SSL_CTX_new(TLS_server_method());
      ::SSL_CTX_use_certificate_chain_file(ctx_, opts_.CertFile.c_str());
      ::SSL_CTX_use_PrivateKey_file(ctx_, opts_.KeyFile.c_str(), SSL_FILETYPE_PEM);
    } else if (opts_.Tls) {
      ctx_ = ::SSL_CTX_new(TLS_server_method());
      useIdentity(*opts_.Tls);
    }
  }
  ~WsService() {
    Stop();
    if (ctx_) ::SSL_CTX_free(ctx_);
  }
  WsService(const WsService&) = delete;
  WsService& operator=(const WsService&) = delete;

  uint16_t Port() const { return listener_.Port(); }
  std::string URL() const {
    return (ctx_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(Port());
  }
  void Stop() { listener_.Stop(); }

  // Whether /health answers 200 (else 503).
  std::atomic<bool> Healthy{true};

  // Heads of the requests received (upgrades and plain ones), in order.
  std::vector<RawResponse> Requests() const {
    std::lock_guard lk(mu_);
    return upgrades_;
  }
  size_t UpgradeCount() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& r : upgrades_) n += !r.Header.Get("Upgrade").empty();
    return n;
  }
  // Upgraded connections that have ended.
  int Ended() const { return ended_.load(); }
  // Bytes that cmd:flood managed to hand to the kernel.
  uint64_t Flooded() const { return flooded_.load(); }

 private:
  // A service that cannot prove itself is no use to any test: better to stop here than to
  // fail every handshake later for a reason nobody sees.
  void useIdentity(const http::TlsIdentity& id) {
    BIO* cert =
        ::BIO_new_mem_buf(id.CertificatePem.data(), static_cast<int>(id.CertificatePem.size()));
    BIO* key =
        ::BIO_new_mem_buf(id.PrivateKeyPem.data(), static_cast<int>(id.PrivateKeyPem.size()));
    X509* x = ::PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
    EVP_PKEY* k = ::PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    const bool ok =
        x && k && ::SSL_CTX_use_certificate(ctx_, x) == 1 && ::SSL_CTX_use_PrivateKey(ctx_, k) == 1;
    ::X509_free(x);
    ::EVP_PKEY_free(k);
    ::BIO_free(cert);
    ::BIO_free(key);
    if (ok) return;
    ::SSL_CTX_free(ctx_);
    throw std::runtime_error("WsService: the TLS identity did not load");
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = ::SSL_new(ctx_);
      ::SSL_set_fd(ssl, fd);
      if (::SSL_accept(ssl) != 1) {
        ::SSL_free(ssl);
        return;
      }
    }
    Wire wire(fd, ssl);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char chunk[16384];
      ssize_t n = wire.Recv(chunk, sizeof chunk, std::chrono::seconds(10));
      if (n <= 0) return;
      head.append(chunk, static_cast<size_t>(n));
    }
    std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    head.resize(head.find("\r\n\r\n") + 4);
    // Parsed as if it were an answer: the field table is what matters.
    RawResponse seen;
    ParseHead("HTTP/1.1 200 OK\r\n" + head.substr(head.find("\r\n") + 2), seen);
    seen.Head = head;
    {
      std::lock_guard lk(mu_);
      upgrades_.push_back(seen);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    if (seen.Header.Get("Upgrade").empty()) {
      // A plain request (the health probe, a page): "ok", or 503 for /health while unhealthy.
      const bool down = line.find(" /health ") != std::string::npos && !Healthy.load();
      const bool page = !opts_.PageHTML.empty() && (line.find(" / ") != std::string::npos ||
                                                    line.find(" /?") != std::string::npos);
      const std::string body = page ? opts_.PageHTML : "ok";
      wire.Send(std::string(down ? "HTTP/1.1 503 Down" : "HTTP/1.1 200 OK") +
                (page ? "\r\nContent-Type: text/html; charset=utf-8" : "") +
                "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + (line.starts_with("HEAD ") ? "" : body));
      return;
    }
    if (line.find(" " + opts_.RefusePath + " ") != std::string::npos) {
      wire.Send(
          "HTTP/1.1 401 Unauthorized\r\nSet-Cookie: refused=1; Path=/\r\nContent-Type: "
          "text/plain\r\n"
          "Content-Length: 13\r\n\r\nnot signed in");
      return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        http::WebSocketAccept(seen.Header.Get("Sec-WebSocket-Key")) + "\r\n";
    if (std::string offered(seen.Header.Get("Sec-WebSocket-Protocol")); !offered.empty())
      answer += "Sec-WebSocket-Protocol: " + offered.substr(0, offered.find(',')) + "\r\n";
    if (!opts_.SetCookie.empty()) answer += "Set-Cookie: " + opts_.SetCookie + "\r\n";
    // Agrees to compression when offered, so frames marked compressed can be seen to pass.
    if (opts_.AgreeToCompression &&
        std::string(seen.Header.Get("Sec-WebSocket-Extensions")).starts_with("permessage-deflate"))
      answer += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    answer += "\r\n";
    if (!wire.Send(answer)) return;
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{ended_};
    WsPeer peer(wire, false);
    peer.Buffered() = rest;
    for (;;) {
      auto f = peer.Read(std::chrono::seconds(30));
      if (!f) return;
      if (f->Opcode == 9) {
        peer.Send({true, 10, f->Payload});
      } else if (f->Opcode == 8) {
        peer.Send(*f);
        return;
      } else if (f->Opcode == 1 && f->Payload.starts_with("cmd:")) {
        if (!command(wire, peer, f->Payload.substr(4), std::string(seen.Header.Get("Cookie"))))
          return;
      } else if (f->Opcode <= 2 && f->Opcode != 10) {
        if (!peer.Send(*f)) return;
      }
    }
  }

  bool command(Wire& wire, WsPeer& peer, const std::string& cmd, const std::string& cookie) {
    if (cmd.starts_with("close ")) {
      size_t sp = cmd.find(' ', 6);
      uint16_t code = static_cast<uint16_t>(std::stoi(cmd.substr(6, sp - 6)));
      peer.Send(WsFrame::Close(code, sp == std::string::npos ? "" : cmd.substr(sp + 1)));
      for (int i = 0; i < 10; ++i) {
        auto f = peer.Read(std::chrono::seconds(1));
        if (!f || f->Opcode == 8) break;
      }
      return false;
    }
    if (cmd.starts_with("ping ")) return peer.Send({true, 9, cmd.substr(5)});
    if (cmd == "fragments") return peer.Send({false, 1, "Hel"}) && peer.Send({true, 0, "lo"});
    if (cmd == "cookie") return peer.SendText(cookie);
    if (cmd == "die") {
      linger off{1, 0};
      ::setsockopt(wire.Fd(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
      return false;
    }
    if (cmd == "stall") {
      while (!listener_.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    }
    if (cmd == "flood") {
      const std::string frame = EncodeWsFrame({true, 2, std::string(64 * 1024, 'x')}, false);
      while (!listener_.Stopping() && wire.Send(frame)) flooded_ += frame.size();
      return false;
    }
    return true;
  }

  WsServiceOptions opts_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::vector<RawResponse> upgrades_;
  std::atomic<uint64_t> flooded_{0};
  std::atomic<int> ended_{0};
  LoopbackListener listener_{[this](int fd) { serve(fd); }};  // last: stops first
};

// A client connection to 127.0.0.1:port (TLS with host's name when tlsHost is set).
class WsClient {
 public:
  explicit WsClient(uint16_t port, const std::string& tlsHost = "") {
    fd_ = ConnectLoopback(port);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = tlsHost.empty() ? nullptr : ClientTls(fd_, tlsHost);
    if (!tlsHost.empty() && !ssl) return;
    wire_.emplace(fd_, ssl);
    peer_.emplace(*wire_, true);
  }
  ~WsClient() {
    peer_.reset();
    wire_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return wire_.has_value(); }
  RawResponse Handshake(std::string_view host, std::string_view path,
                        const std::vector<std::string>& extra = {}) {
    return WsHandshake(*wire_, *peer_, host, path, extra);
  }
  WsPeer& Peer() { return *peer_; }
  Wire& Raw() { return *wire_; }

 private:
  int fd_ = -1;
  std::optional<Wire> wire_;
  std::optional<WsPeer> peer_;
};

}  // namespace vestrel::testing
