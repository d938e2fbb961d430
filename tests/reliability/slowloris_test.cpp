// The sign-in listener under a slowloris attack: 500 connections each dribbling one byte
// of a request header per second. The listener's 5 s header limit must close every one
// of them (at about 5 s; the bounds below are generous), a browser's sign-in GET must be
// answered while they hang on, and afterwards the process must be back to the file
// descriptors and threads it had before.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/login.h"
#include "tests/support/proc.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace vestrel::reliability {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 500;
constexpr std::string_view kDribble =
    "GET /auth?code=slow HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: a-very-slow-client\r\n"
    "Accept: text/html\r\n\r\n";

struct Dribbler {
  int fd = -1;
  Clock::time_point opened;
  Clock::time_point closed;
  size_t sent = 0;
  bool answered = false;  // the server wrote something before closing
};

// Both ends of every connection live in this process.
bool enoughDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = 2 * kConnections + 200;
  if (lim.rlim_cur >= want) return true;
  if (lim.rlim_max < want) return false;
  lim.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST(ListenerUnderSlowloris, ClosesTricklersAndStillAnswersSignIn) {
  if (!enoughDescriptors()) GTEST_SKIP() << "the descriptor limit is below " << 2 * kConnections;

  std::mutex codesMu;
  std::vector<std::string> codes;
  desktop::LoginListener listener([&](const std::string& code) {
    std::lock_guard lock(codesMu);
    codes.push_back(code);
  });
  const pid_t self = ::getpid();
  // ThreadSanitizer starts a helper thread of its own with the process's first thread; one
  // thread started and joined first keeps it out of the counts below.
  std::thread([] {}).join();
  const size_t closedFds = OpenFds(self);
  const size_t closedThreads = Threads(self);
  auto port = listener.Port();
  ASSERT_TRUE(port) << port.error().message;
  const size_t baseFds = OpenFds(self);
  const size_t baseThreads = Threads(self);

  std::vector<Dribbler> conns(kConnections);
  for (auto& c : conns) {
    c.fd = ConnectLoopback(static_cast<uint16_t>(*port));
    ASSERT_GE(c.fd, 0) << "connect failed";
    c.opened = Clock::now();
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  }

  // One thread dribbles a byte a second into every connection that is still open and
  // notes when the server closes each one.
  std::atomic<int> open{kConnections};
  std::thread dribble([&] {
    const auto giveUp = Clock::now() + 60s;
    auto nextByte = Clock::now();
    std::vector<pollfd> fds;
    while (open.load() > 0 && Clock::now() < giveUp) {
      if (Clock::now() >= nextByte) {
        for (auto& c : conns) {
          if (c.fd < 0 || c.sent >= kDribble.size()) continue;
          if (::send(c.fd, kDribble.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
        }
        nextByte += 1s;
      }
      fds.clear();
      for (auto& c : conns)
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        auto& c = *std::find_if(conns.begin(), conns.end(), [&](auto& x) { return x.fd == p.fd; });
        char buf[512];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.answered = true;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        c.closed = Clock::now();
        ::close(c.fd);
        c.fd = -1;
        open.fetch_sub(1);
      }
    }
  });

  // A browser's sign-in while the tricklers hang on.
  std::this_thread::sleep_for(1500ms);
  // As a browser sends it: the Host names the listener's address and port.
  RawResponse signIn =
      Exchange(static_cast<uint16_t>(*port),
               "GET /auth?code=ok%2B1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                   "\r\nConnection: close\r\n\r\n");
  const int openWhenAnswered = open.load();
  EXPECT_EQ(signIn.Status, 200) << signIn.Error;
  EXPECT_EQ(signIn.Body, desktop::kLoginCallbackPage);
  EXPECT_GT(openWhenAnswered, 0) << "the sign-in was answered only after every trickler was gone";

  dribble.join();
  int stillOpen = 0;
  std::vector<double> closedAfter;
  for (auto& c : conns) {
    if (c.fd >= 0) {
      ++stillOpen;
      ::close(c.fd);
      continue;
    }
    closedAfter.push_back(std::chrono::duration<double>(c.closed - c.opened).count());
    EXPECT_FALSE(c.answered) << "a trickler got an answer to half a header";
  }
  ASSERT_EQ(stillOpen, 0) << "connections the listener never closed";
  std::sort(closedAfter.begin(), closedAfter.end());
  std::printf("tricklers closed after %.2f s (first), %.2f s (median), %.2f s (last)\n",
              closedAfter.front(), closedAfter[closedAfter.size() / 2], closedAfter.back());
  // Cut off by the header limit, not earlier; the upper bound only catches "never".
  EXPECT_GE(closedAfter.front(), 4.5);
  EXPECT_LE(closedAfter.back(), 30.0);
  {
    std::lock_guard lock(codesMu);
    EXPECT_THAT(codes, ::testing::ElementsAre("ok+1")) << "only the browser's code arrives";
  }

  EXPECT_TRUE(Eventually([&] { return OpenFds(self) <= baseFds; }, 10s))
      << OpenFds(self) << " descriptors open, " << baseFds << " before the attack";
  EXPECT_TRUE(Eventually([&] { return Threads(self) <= baseThreads; }, 10s))
      << Threads(self) << " threads, " << baseThreads << " before the attack";
  listener.Close();
  EXPECT_TRUE(
      Eventually([&] { return OpenFds(self) <= closedFds && Threads(self) <= closedThreads; }, 10s))
      << OpenFds(self) << " descriptors and " << Threads(self) << " threads after Close, "
      << closedFds << " and " << closedThreads << " before listening";
}

}  // namespace
}  // namespace vestrel::reliability
