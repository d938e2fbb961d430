#include "apps/desktop/login.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/header_map.h"
#include "tests/support/gate.h"
#include "tests/support/raw_http.h"

namespace vestrel::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// Every wait here is bounded by this; nothing should come close to it.
constexpr auto kPatience = 10s;

using Answer = testing::RawResponse;

// A client that writes exactly the bytes it is given, so the tests control method, target
// and pacing the way a browser or a hostile peer would.
struct Conn : testing::RawConn {
  explicit Conn(int port) : RawConn(static_cast<uint16_t>(port), kPatience) {}
  std::optional<Answer> ReadAnswer() { return ReadAnswerToClose(); }
};

// As a browser sends it to the listener: the Host names the loopback address and port.
std::string request(std::string_view method, std::string_view target, int port,
                    std::string_view extra = "") {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: close\r\n" + std::string(extra);
  if (method == "POST") r += "Content-Type: application/x-www-form-urlencoded\r\n";
  if (method == "POST") return r + "Content-Length: 6\r\n\r\ncode=p";
  return r + "\r\n";
}

std::optional<Answer> roundTrip(int port, std::string_view method, std::string_view target,
                                std::string_view extra = "") {
  Conn c(port);
  if (!c.Connected() || !c.Send(request(method, target, port, extra))) return std::nullopt;
  return c.ReadAnswer();
}

bool acceptsConnections(int port) {
  return Conn(port).Connected();
}

// Sockets this process holds open, from its descriptor table.
int openSockets() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("socket:")) {
      ++n;
    }
  }
  ::closedir(dir);
  return n;
}

// The local addresses of this machine's listening TCP sockets on port, from the kernel's
// tables ("0100007F" is 127.0.0.1, "00000000" any IPv4 address; IPv6 ones are longer).
std::vector<std::string> listeningAddresses(int port) {
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char local[64] = {};
      unsigned localPort = 0, state = 0;
      if (std::sscanf(line, " %*d: %63[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x", local, &localPort,
                      &state) == 3 &&
          state == 0x0A && static_cast<int>(localPort) == port) {
        found.emplace_back(local);
      }
    }
    std::fclose(f);
  }
  return found;
}

using testing::Gate;

// The codes OnCode received, copied out under a lock (it runs on request threads).
class Codes {
 public:
  LoginListener::CodeFunc Recorder() {
    return [this](const std::string& code) {
      std::lock_guard lock(mu_);
      codes_.push_back(code);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(codes_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> codes_;
};

class LoginListenerTest : public ::testing::Test {
 protected:
  int Listen() {
    auto port = listener_.Port();
    EXPECT_TRUE(port) << port.error().message;
    return port.value_or(0);
  }

  Codes codes_;  // outlives the listener, whose threads write to it
  LoginListener listener_{codes_.Recorder()};
};

TEST_F(LoginListenerTest, PortListensOnceOnOneSocket) {
  const int before = openSockets();
  const int port = Listen();
  ASSERT_GT(port, 0);
  EXPECT_EQ(openSockets(), before + 1);
  // Loopback only: nothing beyond this machine may hand the app a code.
  EXPECT_THAT(listeningAddresses(port), ElementsAre("0100007F"));

  // Calls racing each other must not open sockets of their own either.
  LoginListener fresh;
  std::latch go(8);
  std::vector<std::future<Result<int>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return fresh.Port();
    }));
  }
  std::vector<int> ports;
  for (auto& call : calls) ports.push_back(call.get().value_or(0));
  EXPECT_GT(ports.front(), 0);
  EXPECT_THAT(ports, Each(ports.front()));
  EXPECT_EQ(openSockets(), before + 2);

  EXPECT_EQ(listener_.Port().value_or(0), port);
  EXPECT_TRUE(acceptsConnections(port));
}

TEST_F(LoginListenerTest, GetOfAuthHandsOnTheDecodedCodeAndAnswersTheCallbackPage) {
  const int port = Listen();
  struct Case {
    const char* why;
    const char* target;
    const char* code;
  };
  const Case cases[] = {
      {"plain", "/auth?code=abc123", "abc123"},
      {"plus is a space", "/auth?code=a+b", "a b"},
      {"percent escapes", "/auth?code=%D0%BA%D0%BE%D0%B4%2B%26%3D", "код+&="},
      {"first of two", "/auth?code=first&code=second", "first"},
      {"among other parameters", "/auth?state=s&code=c&scope=x", "c"},
      {"an undecodable pair is skipped", "/auth?code=%zz&code=ok", "ok"},
      {"absent", "/auth", ""},
      {"empty", "/auth?code=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto a = roundTrip(port, "GET", c.target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 200);
    EXPECT_EQ(a->Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a->Header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(a->Header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a->Body, kLoginCallbackPage);
    EXPECT_THAT(codes_.Take(), ElementsAre(c.code));
  }
  // A code leaves the listener listening, for the next sign-in.
  EXPECT_EQ(listener_.Port().value_or(0), port);
}

TEST_F(LoginListenerTest, CallbackPageIsSelfContainedAndSaysWhatToDo) {
  const std::string page(kLoginCallbackPage);
  for (const char* text : {"<!DOCTYPE html>", "lang=\"ru\"", "charset=\"utf-8\"",
                           "<title>Вестрел</title>", "Готово", "Вернитесь в приложение Вестрел.",
                           "<br>", "Эту вкладку можно закрыть.", "#FBF6EE", "#2B2118"}) {
    EXPECT_THAT(page, HasSubstr(text));
  }
  // Nothing runs and nothing is fetched: the page is shown on a port anyone on this machine
  // could be listening on next time.
  for (const char* loads : {"<script", "src=", "href=", "url(", "@import", "<link", "<iframe"}) {
    EXPECT_THAT(page, Not(HasSubstr(loads)));
  }
}

TEST_F(LoginListenerTest, OtherMethodsAreRefusedAndTriggerNothing) {
  const int port = Listen();
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    auto a = roundTrip(port, method, "/auth?code=x");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 405);
    EXPECT_EQ(a->Header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a->Header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a->Body, std::string_view(method) == "HEAD" ? "" : "method not allowed\n");
  }
  EXPECT_THAT(codes_.Take(), IsEmpty());
}

// Only the user's browser, sent here by the service at the end of its sign-in, may hand the
// app a code: a page that reached the port under a name of its own (DNS rebinding), or
// loads the address as an image, script or fetch, gets 403 and triggers nothing.
TEST_F(LoginListenerTest, ForeignHostsAndSubresourceRequestsAreRefused) {
  const int port = Listen();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;
    std::string fetch;  // Sec-Fetch-Mode, or empty for none
    int want;
  } cases[] = {
      {"127.0.0.1:" + p, "", 200},
      {"localhost:" + p, "", 200},
      {"LOCALHOST:" + p, "navigate", 200},
      {"127.0.0.1:" + p, "navigate", 200},
      {"127.0.0.1", "", 403},  // no port: not how a browser names this listener
      {"localhost", "", 403},
      {"127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1), "", 403},
      {"evil.example:" + p, "", 403},  // a name of the attacker's resolving here
      {"127.0.0.1.evil.example:" + p, "", 403},
      {"[::1]:" + p, "", 403},             // the listener is not on IPv6 loopback
      {"127.0.0.1:" + p, "no-cors", 403},  // <img>, <script>
      {"127.0.0.1:" + p, "cors", 403},     // fetch()
      {"127.0.0.1:" + p, "same-origin", 403},
      {"127.0.0.1:" + p, "websocket", 403},
      {"127.0.0.1:" + p, "", 200},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.fetch);
    std::string target = "/auth?code=" + std::to_string(&c - cases);
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: " + c.host +
                      "\r\nConnection: close\r\n" +
                      (c.fetch.empty() ? "" : "Sec-Fetch-Mode: " + c.fetch + "\r\n") + "\r\n";
    Conn conn(port);
    ASSERT_TRUE(conn.Connected() && conn.Send(raw));
    auto a = conn.ReadAnswer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, c.want);
    if (c.want == 200) {
      ++accepted;
      EXPECT_EQ(a->Body, kLoginCallbackPage);
    } else {
      EXPECT_THAT(a->Body, Not(HasSubstr("Готово")));
    }
  }
  // Exactly the accepted requests handed on their codes.
  EXPECT_THAT(codes_.Take(), ElementsAre("0", "1", "2", "3", "14"));
  EXPECT_EQ(accepted, 5);
  // Under a foreign Host, no path tells whether it exists.
  Conn conn(port);
  ASSERT_TRUE(conn.Connected() && conn.Send("GET /favicon.ico HTTP/1.1\r\nHost: evil.example:" + p +
                                            "\r\nConnection: close\r\n\r\n"));
  auto other = conn.ReadAnswer();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Status, 403);
}

TEST_F(LoginListenerTest, OnlyTheExactAuthPathIsServed) {
  const int port = Listen();
  for (const char* target : {"/auth/", "/auth/?code=x", "/auth/x?code=x", "/Auth?code=x", "/",
                             "/favicon.ico", "/authx?code=x"}) {
    SCOPED_TRACE(target);
    auto a = roundTrip(port, "GET", target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Status, 404);
    EXPECT_EQ(a->Body, "404 page not found\n");
  }
  EXPECT_THAT(codes_.Take(), IsEmpty());
}

TEST_F(LoginListenerTest, CloseStopsListeningAndTheNextPortIsANewOne) {
  LoginListener idle;
  idle.Close();  // never listened: nothing to do

  const int first = Listen();
  listener_.Close();
  EXPECT_FALSE(acceptsConnections(first));
  listener_.Close();  // already closed: nothing to do

  const int second = Listen();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(acceptsConnections(first));
  auto a = roundTrip(second, "GET", "/auth?code=again");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_THAT(codes_.Take(), ElementsAre("again"));
}

TEST(LoginListenerClose, LetsASignInInProgressFinishAndAnswersOnlyAfterOnCode) {
  Gate entered, release;
  LoginListener listener([&](const std::string&) {
    entered.Open();
    release.WaitOpen(kPatience);
  });
  const int port = listener.Port().value_or(0);
  ASSERT_GT(port, 0);

  Conn browser(port);
  ASSERT_TRUE(browser.Send(request("GET", "/auth?code=slow", port)));
  ASSERT_TRUE(entered.WaitOpen(kPatience));
  // The code is handed on before the browser is told that sign-in is done.
  EXPECT_FALSE(browser.Readable(200ms));

  const auto closeStart = Clock::now();
  auto closing = std::async(std::launch::async, [&] { listener.Close(); });
  // Close stops accepting at once, while the request in progress is still let finish.
  while (acceptsConnections(port) && Clock::now() - closeStart < kPatience) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(acceptsConnections(port));
  const bool withinDeadline = Clock::now() - closeStart < 800ms;
  release.Open();
  if (!withinDeadline) {
    // The machine was too slow to release the request before Close's one-second deadline
    // cut it off; what the browser got then says nothing about a graceful close.
    closing.wait();
    GTEST_SKIP() << "too slow to reach the release before the shutdown deadline";
  }

  auto a = browser.ReadAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);
  EXPECT_EQ(a->Body, kLoginCallbackPage);
  EXPECT_EQ(closing.wait_for(kPatience), std::future_status::ready);
}

// A peer that sends its request header a byte at a time would hold a thread for as long
// as it likes without the header deadline.
TEST_F(LoginListenerTest, DribblingClientIsCutOffAtFiveSecondsWhileSignInStillAnswers) {
  const int port = Listen();
  Conn slow(port);
  ASSERT_TRUE(slow.Connected());
  const auto start = Clock::now();
  std::atomic<bool> cutOff{false};
  std::atomic<bool> started{false};
  auto dribbler = std::async(std::launch::async, [&]() -> Clock::duration {
    const std::string bytes =
        "GET /auth?code=slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nX-Pad: " + std::string(400, 'p');
    // Enough bytes to keep going well past the deadline; the answer to a cut-off is the
    // close (or a reset), never an answer.
    for (char b : bytes) {
      bool gone = ::send(slow.Fd(), &b, 1, MSG_NOSIGNAL) != 1;
      started = true;
      char got;
      if (!gone && slow.Readable(100ms)) gone = ::recv(slow.Fd(), &got, 1, 0) <= 0;
      if (gone) {
        cutOff = true;
        return Clock::now() - start;
      }
    }
    return Clock::duration::max();
  });
  while (!started && Clock::now() - start < kPatience) std::this_thread::sleep_for(1ms);

  // A prompt sign-in is served meanwhile, not queued behind the slow peer.
  auto a = roundTrip(port, "GET", "/auth?code=prompt");
  EXPECT_FALSE(cutOff.load()) << "the prompt request waited for the slow one to be cut off";
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, 200);

  const auto elapsed = dribbler.get();
  std::printf("dribbling client cut off after %.2f s\n",
              std::chrono::duration<double>(elapsed).count());
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LE(elapsed, 20s);
  EXPECT_THAT(codes_.Take(), ElementsAre("prompt"));
}

TEST(SignInLink, IsTheServicesLinkThatNamesTheListenersPort) {
  const std::string backend = "https://vestrel.ru";
  struct Case {
    const char* link;
    int port;
    bool signIn;
  };
  const Case cases[] = {
      {"https://vestrel.ru/signin?port=41234", 41234, true},
      {"https://VESTREL.ru/auth/start?client=desktop&port=41234#x", 41234, true},
      {"https://vestrel.ru/signin?redirect_uri=http%3A%2F%2F127.0.0.1%3A41234%2Fauth", 41234, true},
      {"https://vestrel.ru/signin?next=http://localhost:41234/auth", 41234, true},
      // Another port, or the port only as the start of a longer number.
      {"https://vestrel.ru/signin?port=41235", 41234, false},
      {"https://vestrel.ru/signin?next=http://127.0.0.1:412345/auth", 41234, false},
      {"https://vestrel.ru/signin?port=412345", 41234, false},
      // No port at all: the listener never started, so no sign-in link can be for it.
      {"https://vestrel.ru/signin?port=0", 0, false},
      // The port elsewhere than in the query, or another site, scheme or host.
      {"https://vestrel.ru/41234", 41234, false},
      {"http://vestrel.ru/signin?port=41234", 41234, false},
      {"https://help.vestrel.ru/signin?port=41234", 41234, false},
      {"https://vestrel.ru.example/signin?port=41234", 41234, false},
      {"https://vestrel.ru:8443/signin?port=41234", 41234, false},
      {"https://vestrel.ru/help", 41234, false},
      {"not a link", 41234, false},
      {"", 41234, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSignInLink(c.link, backend, c.port), c.signIn) << c.link << " port " << c.port;
  }
  // The stand-in's own form, on a loopback backend with a port of its own.
  EXPECT_TRUE(
      IsSignInLink("http://127.0.0.1:8765/signin?port=41234", "http://127.0.0.1:8765", 41234));
  EXPECT_FALSE(
      IsSignInLink("http://127.0.0.1:41234/signin?port=41234", "http://127.0.0.1:8765", 41234));
}

}  // namespace
}  // namespace vestrel::desktop
