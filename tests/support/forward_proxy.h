#pragma once
// A forward HTTP proxy on 127.0.0.1 for tests. It knows host names of its own: each is
// mapped to a loopback port, and a name it does not know is answered with 502. Plain
// requests (absolute form) are passed on one per connection, with the answer's length
// taken from Content-Length; CONNECT opens a tunnel. It records every request line it
// was sent. Bounded in time like ScriptedBackend: Stop() (also run by the destructor)
// ends every connection.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_listener.h"
#include "tests/support/ports.h"

namespace vestrel::testing {

class ForwardProxy {
 public:
  explicit ForwardProxy(std::map<std::string, int> names) : names_(std::move(names)) {}
  ~ForwardProxy() { Stop(); }
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string URL() const { return listener_.URL(); }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  void Stop() { listener_.Stop(); }

 private:
  bool readUntil(int fd, std::string& buf, std::string_view delimiter) {
    return listener_.ReceiveUntil(fd, buf, delimiter);
  }
  static bool sendAll(int fd, std::string_view bytes) {
    return LoopbackListener::SendAll(fd, bytes);
  }

  // "name:port" or "name" (then def) to the mapped loopback port, if the name is known.
  std::optional<int> portFor(std::string_view authority) {
    std::string name(authority.substr(0, authority.rfind(':')));
    if (authority.find(':') == std::string_view::npos) name = std::string(authority);
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }

  void serve(int client) {
    std::string buf;
    if (!readUntil(client, buf, "\r\n\r\n")) return;
    const size_t headEnd = buf.find("\r\n\r\n") + 4;
    std::string head = buf.substr(0, headEnd);
    std::string rest = buf.substr(headEnd);
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return;
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string refused = "HTTP/1.1 502 Unknown Host\r\nContent-Length: 0\r\n\r\n";

    if (method == "CONNECT") {
      auto port = portFor(target);
      int up = port ? ConnectLoopback(static_cast<uint16_t>(*port)) : -1;
      if (up < 0) {
        sendAll(client, refused);
        return;
      }
      sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      if (!rest.empty()) sendAll(up, rest);
      tunnel(client, up);
      ::close(up);
      return;
    }

    // Absolute form: "http://name:port/path".
    if (!target.starts_with("http://")) return;
    const size_t slash = target.find('/', 7);
    const std::string authority = target.substr(7, slash == std::string::npos ? slash : slash - 7);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    auto port = portFor(authority);
    int up = port ? ConnectLoopback(static_cast<uint16_t>(*port)) : -1;
    if (up < 0) {
      sendAll(client, refused);
      return;
    }
    std::string out = method + " " + path + line.substr(sp2) + head.substr(line.size());
    sendAll(up, out + rest);
    // The answer, its length from Content-Length, then the connection ends.
    std::string answer;
    if (readUntil(up, answer, "\r\n\r\n")) {
      const size_t end = answer.find("\r\n\r\n") + 4;
      size_t length = 0;
      std::string lowerHead = answer.substr(0, end);
      std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(), ::tolower);
      if (auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lowerHead.substr(at + 17));
      while (answer.size() < end + length && listener_.Readable(up)) {
        char chunk[16384];
        ssize_t n = ::recv(up, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
      }
      answer.insert(end - 2, "Connection: close\r\n");
      sendAll(client, answer);
    }
    ::close(up);
  }

  void tunnel(int a, int b) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!listener_.Stopping() && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char chunk[16384];
        ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0 || !sendAll(p[1 - i].fd, std::string_view(chunk, static_cast<size_t>(n))))
          return;
      }
    }
  }

  std::map<std::string, int> names_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  LoopbackListener listener_{[this](int fd) { serve(fd); }};  // last: stops first
};

}  // namespace vestrel::testing
