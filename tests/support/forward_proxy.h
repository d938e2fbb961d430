#pragma once
// A forward HTTP proxy on 127.0.0.1 for tests. It knows host names of its own: each is
// mapped to a loopback port, and a name it does not know is answered with 502. Plain
// requests (absolute form) are passed on one per connection, with the answer's length
// taken from Content-Length; CONNECT opens a tunnel. It records every request line it
// was sent. Bounded in time like ScriptedBackend: Stop() (also run by the destructor)
// ends every connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vestrel::testing {

class ForwardProxy {
 public:
  explicit ForwardProxy(std::map<std::string, int> names) : names_(std::move(names)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listenFd_ >= 0) ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ForwardProxy() { Stop(); }
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> RequestLines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  void Stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // Waits for fd to be readable; false on stop or after 30 s.
  bool readable(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  bool readUntil(int fd, std::string& buf, std::string_view delimiter) {
    while (buf.find(delimiter) == std::string::npos) {
      if (buf.size() > (1u << 20) || !readable(fd)) return false;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // "name:port" or "name" (then def) to the mapped loopback port, if the name is known.
  std::optional<int> portFor(std::string_view authority) {
    std::string name(authority.substr(0, authority.rfind(':')));
    if (authority.find(':') == std::string_view::npos) name = std::string(authority);
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
  }

  static int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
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
      int up = port ? connectTo(*port) : -1;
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
    int up = port ? connectTo(*port) : -1;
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
      while (answer.size() < end + length && readable(up)) {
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
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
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
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> lines_;
};

}  // namespace vestrel::testing
