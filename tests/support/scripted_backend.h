#pragma once
// A loopback HTTP/1.1 server for tests, answering with whatever raw bytes a script sends.
// It records each request exactly as it arrived, counts accepted connections, and lets a
// script hold an answer at a Gate the test opens, or close the connection mid-answer.
// Everything is bounded in time: reads and gate waits give up, and Stop() (also run by
// the destructor) ends every connection.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/gate.h"
#include "tests/support/loopback_listener.h"

namespace vestrel::testing {

struct SeenRequest {
  std::string Raw;   // every byte of the request as received
  std::string Head;  // request line and fields, through the blank line
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Fields;  // in order, repeats kept
  std::string Body;                                         // with chunked framing removed
  bool Chunked = false;
  int ChunkCount = 0;  // data chunks, when chunked

  static bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
             return lower(x) == lower(y);
           });
  }
  // First value of the field, or nothing when absent.
  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [n, v] : Fields)
      if (EqualFold(n, name)) return v;
    return std::nullopt;
  }
  int Count(std::string_view name) const {
    return static_cast<int>(std::count_if(Fields.begin(), Fields.end(),
                                          [&](const auto& f) { return EqualFold(f.first, name); }));
  }
};

class ScriptedBackend {
 public:
  // One request on one connection, as the script sees it.
  class Exchange {
   public:
    const SeenRequest& Request() const { return request_; }
    // Sends raw bytes; false when the peer is gone.
    bool Send(std::string_view bytes) { return LoopbackListener::SendAll(fd_, bytes); }
    // Waits until the test opens the gate; false when the wait ran out or the backend
    // is stopping.
    bool Await(Gate& gate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!owner_.listener_.Stopping()) {
        if (gate.WaitOpen(std::chrono::milliseconds(20))) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
      }
      return false;
    }
    // Ends the connection after what was sent: the peer sees end of stream.
    void Close() { closed_ = true; }

   private:
    friend class ScriptedBackend;
    Exchange(ScriptedBackend& owner, int fd, SeenRequest request)
        : owner_(owner), fd_(fd), request_(std::move(request)) {}
    ScriptedBackend& owner_;
    int fd_;
    SeenRequest request_;
    bool closed_ = false;
  };
  using Script = std::function<void(Exchange&)>;

  explicit ScriptedBackend(Script script) : script_(std::move(script)) {}
  ~ScriptedBackend() { Stop(); }
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  bool Listening() const { return listener_.Listening(); }
  int Port() const { return listener_.Port(); }
  std::string URL() const { return listener_.URL(); }
  int Accepts() const { return listener_.Accepts(); }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  void Stop() { listener_.Stop(); }

 private:
  void serve(int fd) {
    std::string buffer;  // bytes received beyond the request being read
    for (;;) {
      auto request = readRequest(fd, buffer);
      if (!request) break;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
      }
      Exchange x(*this, fd, std::move(*request));
      script_(x);
      if (x.closed_) break;
    }
  }

  // Takes bytes up to and including delimiter off the front of buffer into out.
  bool takeThrough(int fd, std::string& buffer, std::string_view delimiter, std::string& out) {
    if (!listener_.ReceiveUntil(fd, buffer, delimiter)) return false;
    size_t at = buffer.find(delimiter);
    out.assign(buffer, 0, at + delimiter.size());
    buffer.erase(0, at + delimiter.size());
    return true;
  }

  bool takeBytes(int fd, std::string& buffer, size_t n, std::string& out) {
    while (buffer.size() < n)
      if (!listener_.Receive(fd, buffer)) return false;
    out.assign(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }

  std::optional<SeenRequest> readRequest(int fd, std::string& buffer) {
    SeenRequest r;
    if (!takeThrough(fd, buffer, "\r\n\r\n", r.Head)) return std::nullopt;
    r.Raw = r.Head;
    std::string_view head(r.Head);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
    r.Method = line.substr(0, sp1);
    r.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head.remove_prefix(eol + 2);
    while ((eol = head.find("\r\n")) != 0 && eol != std::string_view::npos) {
      line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.Fields.emplace_back(line.substr(0, colon), value);
    }
    auto te = r.Field("Transfer-Encoding");
    if (te && SeenRequest::EqualFold(*te, "chunked")) {
      r.Chunked = true;
      for (;;) {
        std::string sizeLine, data;
        if (!takeThrough(fd, buffer, "\r\n", sizeLine)) return std::nullopt;
        r.Raw += sizeLine;
        size_t size = std::stoul(sizeLine, nullptr, 16);
        if (size == 0) {
          std::string trailer;
          do {
            if (!takeThrough(fd, buffer, "\r\n", trailer)) return std::nullopt;
            r.Raw += trailer;
          } while (trailer != "\r\n");
          break;
        }
        if (!takeBytes(fd, buffer, size + 2, data)) return std::nullopt;
        r.Raw += data;
        r.Body.append(data, 0, size);
        ++r.ChunkCount;
      }
    } else if (auto cl = r.Field("Content-Length")) {
      std::string data;
      if (!takeBytes(fd, buffer, std::stoul(*cl), data)) return std::nullopt;
      r.Raw += data;
      r.Body = std::move(data);
    }
    return r;
  }

  Script script_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;
  LoopbackListener listener_{[this](int fd) { serve(fd); }};  // last: stops first
};

}  // namespace vestrel::testing
