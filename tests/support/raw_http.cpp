/*
 * Speaks HTTP/1.1 over plain sockets and splits answers by their own framing. RawConn appends
 * received bytes to data_, and ReadResponse takes one answer at a time off its front, leaving
 * later bytes for the next call. Exchange and ReadAnswerToClose instead collect everything up to
 * the close and pass it to ParseResponse. Both paths use ParseHead, and both try chunked framing
 * first, then Content-Length, then the close.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vestrel::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
  // char.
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

size_t RawResponse::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      Fields.begin(), Fields.end(), [&](const auto& f) { return equalFold(f.first, name); }));
}

bool ParseHead(const std::string& head, RawResponse& r) {
  r.Head = head;
  if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &r.Status) != 1) return false;
  bool whole = true;
  std::string_view rest(head);
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));
  // The blank line that ends the head is the last 2 bytes, so the loop stops there.
  while (rest.size() > 2) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(std::min(rest.size(), eol + 2));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) whole = false;
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A line without a colon is kept whole as the name, since colon is npos, with an empty value.
    r.Fields.emplace_back(line.substr(0, colon), value);
    r.Header.Add(line.substr(0, colon), value);
  }
  return whole;
}

// Cut-off bodies are not errors: the decoded part stays in Body and Complete stays false.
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
    for (;;) {
      size_t eol = body.find("\r\n");
      if (eol == std::string_view::npos) return a;
      size_t size = std::strtoul(std::string(body.substr(0, eol)).c_str(), nullptr, 16);
      body.remove_prefix(eol + 2);
      if (size == 0) {
        a.Complete = body.starts_with("\r\n");
        return a;
      }
      // A chunk needs its data plus CRLF: for "5\r\nhello\r\n" 7 bytes must remain after the size
      // line.
      if (body.size() < size + 2) return a;
      a.Body.append(body.substr(0, size));
      body.remove_prefix(size + 2);
    }
  }
  if (std::string cl = a.Field("Content-Length"); !cl.empty()) {
    size_t want = std::strtoul(cl.c_str(), nullptr, 10);
    a.Body = std::string(body.substr(0, want));
    a.Complete = body.size() >= want;
    return a;
  }
  a.Body = std::string(body);
  a.Complete = true;  // read until the close
  return a;
}

RawConn::RawConn(uint16_t port, std::chrono::seconds patience) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because on Linux the send timeout bounds connecting too.
  timeval tv{static_cast<time_t>(patience.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint16_t RawConn::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConn::Readable(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Does one recv into data_. End of stream sets closed_, a timeout sets failed_, and a reset sets
// both, which lets callers tell a server's close from lost patience.
bool RawConn::readMore() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }
  closed_ = n == 0 || errno == ECONNRESET;
  failed_ = n < 0;
  return false;
}

// Looks in the bytes already held before it receives, and leaves them in data_, needle included.
bool RawConn::ReadUntil(std::string_view needle) {
  while (data_.find(needle) == std::string::npos) {
    if (!readMore()) return false;
  }
  return true;
}

bool RawConn::ReadToClose() {
  while (readMore()) {
  }
  return closed_;
}

std::optional<RawResponse> RawConn::ReadResponse(bool headRequest) {
  size_t end;
  while ((end = data_.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return std::nullopt;
  }
  RawResponse r;
  std::string head = data_.substr(0, end + 4);
  data_.erase(0, end + 4);
  if (!ParseHead(head, r)) return std::nullopt;
  // Set early, since each path below that runs short returns nothing instead of a partial answer.
  r.Complete = true;
  // These answers end with the head. After a 100 the next call reads the answer that follows.
  if (headRequest || r.Status / 100 == 1 || r.Status == 204 || r.Status == 304) return r;
  if (r.Header.Get("Transfer-Encoding") == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = data_.find("\r\n")) == std::string::npos) {
        if (!readMore()) return std::nullopt;
      }
      size_t size = std::stoul(data_.substr(0, eol), nullptr, 16);
      // Size line, data and closing CRLF: "5\r\nhello\r\n" has eol 1 and size 5, so whole is 1 + 2
      // + 5 + 2 = 10.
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
  // Without framing the close marks the end, so a timeout here means no answer.
  if (!ReadToClose()) return std::nullopt;
  r.RawBody = r.Body = std::move(data_);
  data_.clear();
  return r;
}

std::optional<RawResponse> RawConn::ReadAnswerToClose() {
  while (readMore()) {
  }
  // A reset sets both flags and still counts as a close, so the bytes before it are parsed.
  if (failed_ && !closed_) return std::nullopt;
  if (data_.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  RawResponse r = ParseResponse(std::exchange(data_, {}));
  if (!r.Error.empty()) return std::nullopt;
  return r;
}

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
    // Short polls let the deadline be checked about every 100 ms while the server is silent.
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
  // The shutdown above wakes a sender blocked in send, so join can return; closing waits until the
  // thread no longer uses fd.
  sender.join();
  ::close(fd);
  a = ParseResponse(raw);
  // Must follow the parse, which overwrites a: an answer that looks whole is still marked
  // incomplete if the server kept the connection open.
  if (timedOut) {
    a.Complete = false;
    a.Error = "no end of answer within the wait";
  }
  return a;
}

}  // namespace vestrel::testing
