/*
 * Speaks the server side of a WebSocket by hand on a raw socket. ServeLiveTutor checks the upgrade
 * request, takes the connection over from the HTTP server and writes the 101 answer itself. From
 * then on Conn cuts the incoming bytes into unmasked frames, and the loop joins fragments into one
 * question and streams the reply as JSON text frames. Everything runs on the calling thread with
 * blocking calls, so a ping or close that arrives during a reply is read only after the reply has
 * been sent.
 */
#include "tools/standin/live.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http/status.h"
#include "platform/http/upgrade.h"
#include "platform/http/websocket_relay.h"

namespace vestrel::standin {
namespace {

using namespace std::chrono_literals;

// A page that says nothing for this long is hung up on.
constexpr int kIdleMs = 10 * 60 * 1000;
// Questions are short; anything longer is refused with 1009.
constexpr size_t kMaxQuestion = 4096;

// Borrows the descriptor and never closes it.
class Conn {
 public:
  Conn(int fd, std::string pending) : fd_(fd), buf_(std::move(pending)) {}

  // Sends one final, unmasked frame. A payload of 126 bytes or more gets a two-byte big-endian
  // length, so 300 goes out as 126, 0x01, 0x2c; a payload must not exceed 65535 bytes.
  bool send(int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(payload.size()));
    } else {
      f.push_back(126);
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size() & 0xff));
    }
    f.append(payload);
    std::string_view left = f;
    while (!left.empty()) {
      // The kernel may take only part of the frame, hence the loop. MSG_NOSIGNAL turns a vanished
      // peer into an error return instead of a SIGPIPE.
      ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      left.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next frame of the page (unmasked), or nothing when it went away.
  struct Frame {
    bool fin;
    int opcode;
    std::string payload;
  };
  std::optional<Frame> read() {
    for (;;) {
      // Buffered bytes come first: one recv can bring several frames, and polling before parsing
      // would leave a complete one waiting for more traffic.
      if (auto f = parse()) return f;
      if (broken_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kIdleMs) <= 0) return std::nullopt;
      char chunk[8192];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool tooBig() const { return tooBig_; }

 private:
  // Takes one whole frame off the front of buf_, or leaves the buffer untouched until more bytes
  // arrive. A masked "hi" needs 2 + 4 + 2 = 8 bytes.
  std::optional<Frame> parse() {
    if (buf_.size() < 2) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    size_t at = 2;
    uint64_t len = b[1] & 0x7f;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = (uint64_t{b[2]} << 8) | b[3];
      at = 4;
    } else if (len == 127) {
      tooBig_ = broken_ = true;
      return std::nullopt;
    }
    // Judged from the header alone, so an oversized payload is never waited for. An unmasked frame
    // of normal length sets only broken_, and the connection ends without a close frame.
    if (!(b[1] & 0x80) || len > kMaxQuestion) {
      // A client's frames are masked; a question is short.
      tooBig_ = len > kMaxQuestion;
      broken_ = true;
      return std::nullopt;
    }
    if (buf_.size() < at + 4 + len) return std::nullopt;
    unsigned char key[4];
    std::memcpy(key, b + at, 4);
    at += 4;
    Frame f{(b[0] & 0x80) != 0, b[0] & 0x0f, buf_.substr(at, len)};
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    // Comes last, because b points into buf_ and goes stale here.
    buf_.erase(0, at + len);
    return f;
  }

  int fd_;
  std::string buf_;
  bool broken_ = false;
  bool tooBig_ = false;
};

std::string answerTo(const std::string& question, const std::string& user) {
  return "Хороший вопрос, " + (user.empty() ? std::string("гость") : user) + ". Вы спросили: «" +
         question +
         "». Прочитайте условие ещё раз и выпишите, что известно и что нужно найти. Потом "
         "подумайте, какое правило связывает одно с другим, и попробуйте сделать первый шаг "
         "сами: я проверю.";
}

}  // namespace

void ServeLiveTutor(http::ResponseWriter& w, http::Request& r, const std::string& user,
                    const std::string& origin) {
  if (!http::IsWebSocketUpgrade(r.Header) || r.Header.Get("Sec-WebSocket-Version") != "13" ||
      r.Header.Get("Sec-WebSocket-Key").empty()) {
    w.Header().Set("Sec-WebSocket-Version", "13");
    return http::WriteError(w, "/live is a WebSocket", 426);
  }
  if (r.Header.Get("Origin") != origin) return http::WriteError(w, "foreign origin", 403);
  if (!r.Takeover) return http::WriteError(w, "no upgrade here", 501);
  auto taken = r.Takeover->Take();
  if (!taken) return;
  Conn c(taken->Fd, std::move(taken->Pending));
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      http::WebSocketAccept(r.Header.Get("Sec-WebSocket-Key")) + "\r\n\r\n";
  if (::send(taken->Fd, head.data(), head.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(head.size()))
    return;

  std::string question;
  for (;;) {
    auto f = c.read();
    if (!f) {
      if (c.tooBig()) c.send(8, std::string("\x03\xf1", 2) + "too long");
      return;
    }
    if (f->opcode == 8) {
      c.send(8, f->payload.substr(0, 2));
      return;
    }
    if (f->opcode == 9) {
      if (!c.send(10, f->payload)) return;
      continue;
    }
    if (f->opcode != 1 && f->opcode != 0) continue;
    question += f->payload;
    // parse() bounds a single frame; this bounds the sum, so two fragments of 3000 bytes are
    // refused too.
    if (question.size() > kMaxQuestion) {
      c.send(8, std::string("\x03\xf1", 2) + "too long");
      return;
    }
    if (!f->fin) continue;
    // The reply a few words at a time, as a tutor would type it.
    const std::string reply = answerTo(question, user);
    question.clear();
    size_t at = 0;
    // Each piece stops before the third space ahead and the next one begins with that space, so
    // the pieces joined give the reply exactly: first "Хороший вопрос, гость.", then " Вы
    // спросили: «2+2?»."
    while (at < reply.size()) {
      size_t next = at;
      for (int words = 0; words < 3 && next != std::string::npos; ++words) {
        next = reply.find(' ', next + 1);
      }
      std::string piece =
          reply.substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next == std::string::npos ? reply.size() : next;
      if (!c.send(1, nlohmann::json{{"type", "chunk"}, {"text", piece}}.dump())) return;
      std::this_thread::sleep_for(80ms);
    }
    if (!c.send(1, nlohmann::json{{"type", "done"}}.dump())) return;
  }
}

}  // namespace vestrel::standin
