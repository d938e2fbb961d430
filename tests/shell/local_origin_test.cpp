#include "platform/shell/local_origin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "tests/support/raw_http.h"

namespace vestrel::shell {
namespace {

// The window's origin with a handler that says what it was given.
struct Origin {
  std::vector<std::string> notes;
  std::mutex mu;
  std::atomic<int> handled{0};
  std::unique_ptr<LocalOrigin> origin;

  explicit Origin(uint16_t preferred = 0) {
    ServeConfig serve{[this](http::ResponseWriter& w, http::Request& r) {
                        ++handled;
                        w.Header().Set("Content-Type", "text/plain");
                        (void)w.Write("cookie=" + std::string(r.Header.Get("Cookie")));
                      },
                      "", "", Color{}};
    auto started = LocalOrigin::Start(
        serve,
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          notes.push_back(line);
        },
        preferred);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) origin = std::move(*started);
  }

  std::string request(std::string_view host, std::string_view cookie) const {
    std::string r = "GET / HTTP/1.1\r\nHost: " + std::string(host) +
                    "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n";
    if (!cookie.empty()) r += "Cookie: " + std::string(cookie) + "\r\n";
    return r + "Connection: close\r\n\r\n";
  }
  std::string secret() const { return std::string(kDoorCookie) + "=" + origin->Keys().Secret; }
  std::string host() const { return origin->Keys().Host; }
  // A client that trusts the certificate the origin says it proves itself with, as the web
  // view is told to.
  testing::TlsOptions tls() const { return {.TrustedPem = origin->Certificate()}; }
};

TEST(LocalOrigin, OnlyTheWindowGetsIn) {
  Origin o;
  ASSERT_TRUE(o.origin);
  const uint16_t port = o.origin->Port();
  EXPECT_EQ(o.host(), "127.0.0.1:" + std::to_string(port));
  struct Case {
    const char* what;
    std::string host, cookie;
    int status;
  } cases[] = {
      {"the window", o.host(), "a=1; " + o.secret(), 200},
      {"another program of ours, no secret", o.host(), "", 403},
      {"a browser page with cookies of its own", o.host(), "a=1", 403},
      {"a rebinding name", "rebind.example:" + std::to_string(port), o.secret(), 403},
      {"localhost", "localhost:" + std::to_string(port), o.secret(), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = testing::TlsExchange(port, o.request(c.host, c.cookie), o.tls());
    EXPECT_EQ(answer.Status, c.status) << answer.Error;
    // The secret never reaches the handler.
    if (c.status == 200) {
      EXPECT_EQ(answer.Body, "cookie=a=1");
    }
  }
  // The origin speaks TLS only: the window's request in plain http gets no answer at all.
  EXPECT_EQ(testing::Exchange(port, o.request(o.host(), o.secret())).Status, 0);
  EXPECT_EQ(o.handled.load(), 1) << "only the window's request reached the handler";
  std::lock_guard lock(o.mu);
  ASSERT_FALSE(o.notes.empty());
  for (const auto& n : o.notes) EXPECT_EQ(n.find(o.origin->Keys().Secret), std::string::npos) << n;
}

// Another user's program that got the secret (a frame in the window asked its port on
// 127.0.0.1, and the web view sent the cookie along) is refused all the same. The door knows
// a connection's user by its socket, which the kernel's tables list with the uid that made
// it: a child as another user makes and connects the socket and hands it over, and this
// process speaks TLS on it (after fork, in a process with threads, the child may make only
// async-signal-safe calls, which a TLS handshake is not).
TEST(LocalOrigin, AnotherUserIsRefusedEvenWithTheSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Origin o;
  ASSERT_TRUE(o.origin);
  const std::string request = o.request(o.host(), o.secret());
  const uint16_t port = o.origin->Port();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pair[0]);
    int fd = -1;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd = -1;
    }
    char one = fd >= 0 ? 'y' : 'n';
    iovec iov{&one, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    (void)!::sendmsg(pair[1], &msg, 0);
    ::_exit(0);
  }
  ::close(pair[1]);
  char one = 0;
  iovec iov{&one, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC);
  ::close(pair[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(one, 'y') << "the other user's program could not connect";
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  ASSERT_TRUE(c && c->cmsg_type == SCM_RIGHTS);
  int theirs = -1;
  std::memcpy(&theirs, CMSG_DATA(c), sizeof theirs);
  auto refused = testing::TlsExchangeOn(theirs, request, o.tls());
  EXPECT_EQ(refused.Status, 403) << refused.Error;
  // The same request from this user gets in.
  EXPECT_EQ(testing::TlsExchange(port, request, o.tls()).Status, 200);
  EXPECT_EQ(o.handled.load(), 1) << "only this user's request reached the handler";
}

TEST(LocalOrigin, APortHeldByAnotherProgramGivesAFreeOneAndALine) {
  http::Server holder([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  auto held = holder.Listen("127.0.0.1", 0);
  ASSERT_TRUE(held);
  Origin o(*held);
  ASSERT_TRUE(o.origin);
  EXPECT_NE(o.origin->Port(), *held);
  std::lock_guard lock(o.mu);
  ASSERT_EQ(o.notes.size(), 1u);
  EXPECT_NE(o.notes[0].find("port " + std::to_string(*held)), std::string::npos) << o.notes[0];
  EXPECT_NE(o.notes[0].find("port " + std::to_string(o.origin->Port())), std::string::npos)
      << o.notes[0];
}

TEST(LocalOrigin, EachUserHasAPortOfTheirOwn) {
  EXPECT_EQ(PreferredOriginPort(1000), PreferredOriginPort(1000));
  EXPECT_NE(PreferredOriginPort(1000), PreferredOriginPort(1001));
  for (uint32_t uid : {0u, 1000u, 65534u, 4000000000u}) {
    EXPECT_GE(PreferredOriginPort(uid), kPortBase);
    EXPECT_LT(PreferredOriginPort(uid), 32768) << "inside the kernel's ephemeral range";
  }
}

}  // namespace
}  // namespace vestrel::shell
