#include "platform/shell/local_origin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
  std::unique_ptr<LocalOrigin> origin;

  explicit Origin(uint16_t preferred = 0) {
    ServeConfig serve{[](http::ResponseWriter& w, http::Request& r) {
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
    auto answer = testing::Exchange(port, o.request(c.host, c.cookie));
    EXPECT_EQ(answer.Status, c.status);
    // The secret never reaches the handler.
    if (c.status == 200) {
      EXPECT_EQ(answer.Body, "cookie=a=1");
    }
  }
  std::lock_guard lock(o.mu);
  ASSERT_FALSE(o.notes.empty());
  for (const auto& n : o.notes) EXPECT_EQ(n.find(o.origin->Keys().Secret), std::string::npos) << n;
}

// Another user's program that got the secret (a frame in the window asked its port on
// 127.0.0.1, and the web view sent the cookie along) is refused all the same.
TEST(LocalOrigin, AnotherUserIsRefusedEvenWithTheSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Origin o;
  ASSERT_TRUE(o.origin);
  const std::string request = o.request(o.host(), o.secret());
  const uint16_t port = o.origin->Port();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    ::close(pipeFds[0]);
    char status[4] = {'?', '?', '?', '\0'};
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char head[16];
        ssize_t n = ::read(fd, head, sizeof head);
        if (n >= 12) {
          status[0] = head[9];
          status[1] = head[10];
          status[2] = head[11];
        }
      }
    }
    (void)!::write(pipeFds[1], status, 3);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char status[4] = {};
  ssize_t n = ::read(pipeFds[0], status, 3);
  ::close(pipeFds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(status, "403");
  // The same request from this user gets in.
  EXPECT_EQ(testing::Exchange(port, request).Status, 200);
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
