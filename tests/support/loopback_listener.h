#pragma once
// What the loopback servers of the tests share: a listening socket on 127.0.0.1 (a port of
// its own), a thread per accepted connection, reads bounded in time, and Stop() (also run
// by the destructor) that stops accepting, wakes every blocked read and waits for every
// connection to end. The owner declares it as its last member, so it stops before the
// rest of the owner goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vestrel::testing {

class LoopbackListener {
 public:
  // serve runs on a thread of its own per connection; the connection is closed after it.
  explicit LoopbackListener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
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
  ~LoopbackListener() { Stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool Listening() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Accepts() const { return accepts_; }
  bool Stopping() const { return stopping_; }

  void Stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  // Waits for fd to be readable; false on stop or after limit.
  bool Readable(int fd, std::chrono::seconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 20);
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) return true;
    }
    return false;
  }

  // Appends what arrives next to buffer; false at end of stream, error, stop or timeout.
  bool Receive(int fd, std::string& buffer) const {
    for (;;) {
      if (!Readable(fd)) return false;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  // Receives until buffer holds delimiter (at most 1 MiB).
  bool ReceiveUntil(int fd, std::string& buffer, std::string_view delimiter) const {
    while (buffer.find(delimiter) == std::string::npos) {
      if (buffer.size() > (1u << 20) || !Receive(fd, buffer)) return false;
    }
    return true;
  }

  // False when the peer is gone.
  static bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepts_;
      std::lock_guard lock(mu_);
      openFds_.push_back(fd);
      connections_.emplace_back([this, fd] {
        try {
          serve_(fd);
        } catch (...) {
          // A failing script ends its connection; the test sees the effect on the client.
        }
        {
          std::lock_guard done(mu_);
          openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      });
    }
  }

  std::function<void(int fd)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepts_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> openFds_;
  std::vector<std::thread> connections_;
};

}  // namespace vestrel::testing
