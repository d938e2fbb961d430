// vestrel-standin as a black box: started as a process on a loopback port of its own.

#include <curl/curl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/header_map.h"
#include "platform/shell/identity.h"
#include "tests/support/child.h"
#include "tests/support/http_call.h"
#include "tests/support/origin_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/ws_peer.h"

namespace vestrel {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::HttpResult;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::string standinBinary() {
#ifdef VESTREL_STANDIN_BIN
  return VESTREL_STANDIN_BIN;
#else
  // Until the build names it, the binary is found beside the origin server's.
  const std::string origin = VESTREL_ORIGIN_BIN;
  return origin.substr(0, origin.rfind('/')) + "/vestrel-standin";
#endif
}

// The stand-in process with its stdout on a pipe; stopped at the end if still running.
class Standin {
 public:
  explicit Standin(std::vector<std::string> args) : child_(withBinary(std::move(args))) {
    std::string line = child_.ReadLine(std::chrono::seconds(10)).value_or("");
    const std::string prefix = "listening on ";
    if (line.starts_with(prefix)) base_ = line.substr(prefix.size());
  }

  // "http://127.0.0.1:PORT" from its first line; empty when it printed none.
  const std::string& Base() const { return base_; }

  // Sends sig and returns the exit status, or -1 when it did not end within seconds.
  int Stop(int sig) { return testing::Child::Code(child_.Kill(sig, std::chrono::seconds(5))); }

 private:
  static std::vector<std::string> withBinary(std::vector<std::string> args) {
    args.insert(args.begin(), standinBinary());
    return args;
  }
  testing::Child child_;
  std::string base_;
};

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VESTREL_STANDIN_BIN
    // Not yet part of the build: nothing to test rather than a failure in every build.
    if (access(standinBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "vestrel-standin not built";
#endif
  }
};

// One request with any method, headers and body; redirects are not followed.
HttpResult send(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {}) {
  return testing::HttpCall(method, url, body, headers);
}

// The code in a redirect to the listener, or empty.
std::string codeOf(const HttpResult& signin) {
  std::string location(signin.header.Get("Location"));
  size_t at = location.find("code=");
  return at == std::string::npos ? "" : location.substr(at + 5);
}

// "session=VALUE" from a Set-Cookie line, to send back as a browser would.
std::string sessionCookie(const HttpResult& r) {
  std::string line(r.header.Get("Set-Cookie"));
  return "Cookie: " + line.substr(0, line.find(';'));
}

TEST_F(StandinTest, HealthFollowsItsSwitch) {
  Standin s({"--listen", "127.0.0.1:0", "--down"});
  ASSERT_THAT(s.Base(), MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  const std::string health = s.Base() + "/health";
  struct Step {
    const char* switchTo;  // nullptr: no switch before the check
    int switchStatus;
    int healthStatus;
  };
  // Started with --down; switching to the state it has changes nothing, nor does a bad one.
  const Step steps[] = {
      {nullptr, 0, 503},  {"up", 200, 200},       {"up", 200, 200},
      {"down", 200, 503}, {"sideways", 400, 503}, {"up", 200, 200},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.switchTo ? step.switchTo : "(start)");
    if (step.switchTo) {
      auto sw = send("POST", s.Base() + "/__standin/health?state=" + step.switchTo);
      EXPECT_EQ(sw.status, step.switchStatus);
    }
    EXPECT_EQ(send("GET", health).status, step.healthStatus);
    EXPECT_EQ(send("HEAD", health).status, step.healthStatus);
  }
  // The switch is for tests that mean it, never a page's GET.
  EXPECT_EQ(send("GET", s.Base() + "/__standin/health?state=down").status, 405);
  EXPECT_EQ(send("GET", health).status, 200);
  EXPECT_EQ(s.Stop(SIGTERM), 0);
}

TEST_F(StandinTest, SignInSendsAOneTimeCodeToTheLoopbackListenerOnly) {
  Standin s({"--listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.Base().empty());

  auto first = send("GET", s.Base() + "/signin?port=41234");
  EXPECT_EQ(first.status, 302);
  EXPECT_THAT(std::string(first.header.Get("Location")),
              MatchesRegex("http://127\\.0\\.0\\.1:41234/auth\\?code=[0-9a-f]{64}"));
  auto second = send("GET", s.Base() + "/signin?port=65535");
  EXPECT_THAT(std::string(second.header.Get("Location")),
              StartsWith("http://127.0.0.1:65535/auth?code="));
  EXPECT_NE(codeOf(first), codeOf(second));

  // The port decides where a secret goes: anything but a plain number in range is refused,
  // so the redirect can never be turned toward another host.
  for (const char* query :
       {"", "?port=", "?port=0", "?port=65536", "?port=99999999999", "?port=-1", "?port=%2B80",
        "?port=8o", "?port=80.5", "?port=80@evil.example", "?port=evil.example:80", "?port=1e3"}) {
    SCOPED_TRACE(query);
    auto bad = send("GET", s.Base() + "/signin" + query);
    EXPECT_EQ(bad.status, 400);
    EXPECT_FALSE(bad.header.Has("Location"));
  }

  const std::string session = s.Base() + "/api/session";
  auto traded = send("POST", session, "{\"code\":\"" + codeOf(first) + "\"}",
                     {"Content-Type: application/json"});
  EXPECT_EQ(traded.status, 200);
  EXPECT_THAT(traded.body, HasSubstr("\"ok\":true"));
  EXPECT_THAT(
      std::string(traded.header.Get("Set-Cookie")),
      MatchesRegex("session=[0-9a-f]{64}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"));
  const std::string cookie = sessionCookie(traded);

  for (const auto& [why, code] : std::vector<std::pair<const char*, std::string>>{
           {"used", codeOf(first)}, {"unknown", std::string(64, 'a')}, {"empty", ""}}) {
    SCOPED_TRACE(why);
    auto refused =
        send("POST", session, "{\"code\":\"" + code + "\"}", {"Content-Type: application/json"});
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(refused.header.Has("Set-Cookie"));
  }
  // A form body serves as well as JSON.
  EXPECT_EQ(send("POST", session, "code=" + codeOf(second)).status, 200);

  EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {cookie}).body, HasSubstr("\"signedIn\":true"));
  EXPECT_THAT(send("GET", s.Base() + "/", "", {cookie}).body, HasSubstr("Вы вошли как"));
  EXPECT_THAT(send("GET", s.Base() + "/").body, HasSubstr("Вы не вошли."));

  auto out = send("POST", s.Base() + "/api/logout", "", {cookie});
  EXPECT_THAT(std::string(out.header.Get("Set-Cookie")), ContainsRegex("^session=;.*Max-Age=0"));
  EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {cookie}).body,
              HasSubstr("\"signedIn\":false"));
}

// With a sign-in file, a restart keeps who is signed in (what `make run` twice shows), and a
// sign-out stays out; the file is the user's alone, and a broken one starts empty.
TEST_F(StandinTest, SignInsOutliveARestartWithASessionsFile) {
  testing::ScratchDir dir("standin-sessions");
  const std::string file = (dir.Path() / "sessions.json").string();
  auto signIn = [](const std::string& base) {
    auto code = codeOf(send("GET", base + "/signin?port=41234"));
    return sessionCookie(send("POST", base + "/api/session", "code=" + code));
  };
  std::string kept, gone;
  {
    Standin s({"--listen", "127.0.0.1:0", "--sessions", file});
    ASSERT_FALSE(s.Base().empty());
    kept = signIn(s.Base());
    gone = signIn(s.Base());
    send("POST", s.Base() + "/api/logout", "", {gone});
    EXPECT_EQ(s.Stop(SIGTERM), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Standin s({"--listen", "127.0.0.1:0", "--sessions", file});
    ASSERT_FALSE(s.Base().empty());
    EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {kept}).body, HasSubstr("\"signedIn\":true"));
    EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {gone}).body,
                HasSubstr("\"signedIn\":false"));
  }
  // Without the file, sign-ins end with the process, as before.
  {
    Standin s({"--listen", "127.0.0.1:0"});
    EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {kept}).body,
                HasSubstr("\"signedIn\":false"));
  }
  std::ofstream(file) << "{not json";
  {
    Standin s({"--listen", "127.0.0.1:0", "--sessions", file});
    ASSERT_FALSE(s.Base().empty()) << "a broken sign-in file kept the stand-in from starting";
    EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {kept}).body,
                HasSubstr("\"signedIn\":false"));
    EXPECT_THAT(send("GET", s.Base() + "/api/me", "", {signIn(s.Base())}).body,
                HasSubstr("\"signedIn\":true"));
  }
}

TEST_F(StandinTest, RedirectsNameItsOwnOriginAndStreamsArriveAsEvents) {
  Standin s({"--listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.Base().empty());

  auto home = send("GET", s.Base() + "/go/home");
  EXPECT_EQ(home.status, 302);
  EXPECT_EQ(home.header.Get("Location"), s.Base() + "/");
  auto lesson = send("GET", s.Base() + "/go/lesson");
  EXPECT_EQ(lesson.header.Get("Location"), s.Base() + "/lesson?id=1");
  EXPECT_TRUE(lesson.header.Has("Set-Cookie"));
  EXPECT_EQ(send("GET", s.Base() + "/api/hx-next").header.Get("HX-Redirect"),
            s.Base() + "/lesson?id=2");

  auto events = send("GET", s.Base() + "/api/events");
  EXPECT_EQ(events.status, 200);
  EXPECT_THAT(std::string(events.header.Get("Content-Type")), StartsWith("text/event-stream"));
  size_t count = 0;
  for (size_t at = events.body.find("event: step\ndata: "); at != std::string::npos;
       at = events.body.find("event: step\ndata: ", at + 1)) {
    ++count;
  }
  EXPECT_GE(count, 3u);

  // The start page is HTML the app can put its scripts into.
  auto start = send("GET", s.Base() + "/");
  EXPECT_EQ(start.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(start.body, HasSubstr("</head>"));

  // A name that merely resolves to loopback is not this service: a foreign web page
  // reaching it that way gets nothing.
  EXPECT_EQ(send("GET", s.Base() + "/api/me", "", {"Host: evil.example"}).status, 403);
}

TEST_F(StandinTest, ReportsAreKeptForTestsToRead) {
  Standin s({"--listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.Base().empty());
  const std::string report = s.Base() + "/__standin/report";
  const std::vector<std::string> json = {"Content-Type: application/json"};
  EXPECT_EQ(send("POST", report, "{\"kind\":\"a\"}", json).status, 200);
  EXPECT_EQ(send("POST", report, "not json", json).status, 400);
  EXPECT_EQ(send("POST", report, "{\"kind\":\"b\",\"data\":[1]}", json).status, 200);
  EXPECT_EQ(send("GET", s.Base() + "/__standin/reports").body,
            "[{\"kind\":\"a\"},{\"data\":[1],\"kind\":\"b\"}]\n");
  EXPECT_EQ(send("DELETE", s.Base() + "/__standin/reports").body, "[]\n");
  EXPECT_EQ(s.Stop(SIGINT), 0);
}

TEST_F(StandinTest, ListensOnLoopbackOnly) {
  for (const char* listen : {"0.0.0.0:0", "192.168.1.1:0", "[::]:0", "127.0.0.1:http"}) {
    SCOPED_TRACE(listen);
    Standin s({"--listen", listen});
    EXPECT_EQ(s.Base(), "");
    EXPECT_NE(s.Stop(0), 0);
  }
}

}  // namespace
}  // namespace vestrel

namespace vestrel {
namespace {

// The live tutor through the origin: a question in, the answer streamed in pieces and then
// "done"; the stand-in itself refuses another origin's socket, as a real service would.
TEST_F(StandinTest, TheLiveTutorStreamsItsAnswerThroughTheOrigin) {
  Standin s({"--listen", "127.0.0.1:0"});
  ASSERT_FALSE(s.Base().empty());
  const uint16_t standinPort =
      static_cast<uint16_t>(std::stoi(s.Base().substr(s.Base().rfind(':') + 1)));
  {
    testing::WsClient direct(standinPort);
    auto refused = direct.Handshake("127.0.0.1:" + std::to_string(standinPort), "/live",
                                    {"Origin: https://evil.example"});
    EXPECT_EQ(refused.Status, 403);
  }
  testing::OriginProcess origin(VESTREL_ORIGIN_BIN,
                                {"--backend", s.Base(), "--listen", "127.0.0.1:0", "--assume-up"});
  ASSERT_NE(origin.Port(), 0);
  testing::WsClient page(origin.Port());
  auto answer = page.Handshake(
      "127.0.0.1:" + std::to_string(origin.Port()), "/live",
      {"Origin: http://127.0.0.1:" + std::to_string(origin.Port()), "Sec-Fetch-Site: same-origin"});
  ASSERT_EQ(answer.Status, 101) << answer.Head;
  ASSERT_TRUE(page.Peer().SendText("Как решить 2x = 6?"));
  std::string text;
  int pieces = 0;
  for (;;) {
    auto msg = page.Peer().ReadMessage();
    ASSERT_TRUE(msg);
    auto j = nlohmann::json::parse(msg->Payload);
    if (j["type"] == "done") break;
    text += j["text"].get<std::string>();
    ++pieces;
  }
  EXPECT_GT(pieces, 3);
  EXPECT_THAT(text, HasSubstr("«Как решить 2x = 6?»"));
  EXPECT_THAT(text, HasSubstr("гость"));
}

}  // namespace
}  // namespace vestrel
