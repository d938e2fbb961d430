// Raw bytes from a peer into the sign-in listener: the request line, header fields, the
// query with the code, chunked and sized bodies, pipelined requests. The listener runs in
// this process, so the sanitizers watch its parser and connection threads; the peer
// half-closes after sending, so every exchange must end, each with a well-formed answer
// or none at all.
//
// The listener is closed after every input, which waits for its connection threads: a
// thread still serving the last input while the next one runs (or while the process
// exits) holds buffers that the leak checker, run between inputs, cannot attribute, and
// the outcome of an input would depend on how fast the previous one wound down.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "apps/desktop/login.h"
#include "tests/fuzz/fuzz_check.h"

using namespace vestrel;

namespace {

desktop::LoginListener& listener() {
  // Never destroyed: the fuzzer leaves its loop only by exiting, and every input closes
  // the listener before it ends.
  static auto* l = new desktop::LoginListener([](const std::string& code) { (void)code.size(); });
  return *l;
}

uint16_t serverPort() {
  auto p = listener().Port();
  if (!p) fuzz::fail("the listener does not start", {});
  return static_cast<uint16_t>(*p);
}

// Sends everything, half-closes, and reads until the server closes. Reading goes on while
// sending, so answers to pipelined requests never block the peer.
std::string sendAndRead(uint16_t port, std::string_view out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fuzz::fail("socket", {});
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    fuzz::fail("connect", {});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string in;
  bool halfClosed = false;
  for (;;) {
    if (!halfClosed && out.empty()) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    if (std::chrono::steady_clock::now() > deadline) {
      fuzz::fail("the server neither answered nor closed the connection", {{"sent", out}});
    }
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        out = {};  // the server closed on us; what it said is still to be read
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return in;
}

bool wellFormedStatusLine(std::string_view answer) {
  if (answer.size() < 13 || answer.substr(0, 9) != "HTTP/1.1 ") return false;
  for (size_t i = 9; i < 12; ++i)
    if (answer[i] < '0' || answer[i] > '9') return false;
  return answer[12] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The listener answers only requests addressed to its own port, which changes with every
  // input: inputs name it as 127.0.0.1:40000.
  const uint16_t port = serverPort();
  std::string request(reinterpret_cast<const char*>(data), size);
  const std::string kSeedHost = "127.0.0.1:40000";
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (size_t at = request.find(kSeedHost); at != std::string::npos;
       at = request.find(kSeedHost, at + host.size()))
    request.replace(at, kSeedHost.size(), host);
  const std::string answer = sendAndRead(port, request);
  listener().Close();
  if (answer.empty()) return 0;  // closed without a word: an incomplete or empty request
  FUZZ_CHECK(wellFormedStatusLine(answer), "the answer does not begin with a status line",
             {"request", request}, {"answer", answer});
  const size_t headEnd = answer.find("\r\n\r\n");
  FUZZ_CHECK(headEnd != std::string::npos, "the answer's head never ends", {"request", request},
             {"answer", answer});
  return 0;
}
