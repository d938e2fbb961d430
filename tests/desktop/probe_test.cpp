#include "apps/desktop/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/scripted_backend.h"
#include "tests/support/test_log.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace vt = vestrel::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Set before the first log line of the process, so the log can be read back.
const fs::path& kLogDir = testing::TestLogDir();

// The backend's side: "/status-NNN/health" answers NNN; "/to-ok" and "/to-503" redirect
// to answers of 200 and 503; "/loop" redirects to itself; "/hang" never answers; "/pause"
// answers 200 after a moment.
void backendSite(vt::ScriptedBackend::Exchange& x) {
  const std::string& target = x.Request().Target;
  auto answer = [&](int status, std::string fields = "") {
    x.Send("HTTP/1.1 " + std::to_string(status) + " X\r\n" + fields + "Content-Length: 0\r\n\r\n");
  };
  if (target.starts_with("/status-")) {
    answer(std::stoi(target.substr(8, 3)));
  } else if (target == "/to-ok/health") {
    answer(302, "Location: /ok\r\n");
  } else if (target == "/to-503/health") {
    answer(307, "Location: /down\r\n");
  } else if (target == "/loop/health") {
    answer(302, "Location: /loop/health\r\n");
  } else if (target == "/down") {
    answer(503);
  } else if (target == "/hang/health") {
    vt::Gate never;
    x.Await(never);
    x.Close();
  } else if (target == "/pause/health") {
    std::this_thread::sleep_for(200ms);
    answer(200);
  } else {
    answer(200);
  }
}

TEST(ProbeBackendHealth, OnlyA2xxIsHealthy) {
  vt::ScriptedBackend backend(backendSite);
  struct Case {
    int status;
    bool want;
  } cases[] = {
      {200, true},  {204, true},  {299, true},  {300, false},
      {304, false}, {404, false}, {500, false}, {503, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string base = backend.URL() + "/status-" + std::to_string(c.status);
    bool got = !c.want;
    auto lines = testing::LoggedDuring([&] { got = ProbeBackendHealth(base, 10s); });
    EXPECT_EQ(got, c.want);
    EXPECT_THAT(lines, ElementsAre(fmt::format("HEAD {}/health -> status={} ok={}", base, c.status,
                                               c.want)));
  }
}

TEST(BackendHealthProber, JudgesTheAnswerAtTheEndOfTheRedirects) {
  vt::ScriptedBackend backend(backendSite);
  struct Case {
    const char* name;
    const char* path;
    bool want;
    const char* wantLogTail;  // after "HEAD <probe URL> -> "
  } cases[] = {
      {"to a healthy page", "/to-ok", true, "status=200 ok=true"},
      {"to a failing page", "/to-503", false, "status=503 ok=false"},
      {"in a loop", "/loop", false, "ERROR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendHealthProber prober{.BaseURL = backend.URL() + c.path, .Timeout = 10s};
    bool got = !c.want;
    auto lines = testing::LoggedDuring([&] { got = prober.Probe(); });
    EXPECT_EQ(got, c.want);
    // The line names the URL that was asked for, not where the redirects led.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("HEAD " + prober.BaseURL + "/health -> " + c.wantLogTail));
  }
  // The loop was left after the first request and ten redirects.
  auto seen = backend.Requests();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const auto& r) { return r.Target == "/loop/health"; }),
            11);
}

TEST(BackendHealthProber, ProbesBelowTheBasePathWithABareHead) {
  vt::ScriptedBackend backend(backendSite);
  BackendHealthProber prober{.BaseURL = backend.URL() + "/api/v1", .Timeout = 10s};
  EXPECT_TRUE(prober.Probe());
  auto seen = backend.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method + " " + seen[0].Target, "HEAD /api/v1/health");
  // No cookies and no fields of the system's own: only what HTTP/1.1 requires.
  ASSERT_EQ(seen[0].Fields.size(), 1u);
  EXPECT_EQ(seen[0].Fields[0].first, "Host");
}

TEST(BackendHealthProber, NoAnswerIsFalseWithOneErrorLine) {
  vt::ScriptedBackend backend(backendSite);
  struct Case {
    const char* name;
    std::string base;
    std::chrono::milliseconds timeout;
    const char* wantInError;
  } cases[] = {
      // The server would hold the answer for 30 s.
      {"accepts and never answers", backend.URL() + "/hang", 300ms, "timed out"},
      // The limit is long, so returning soon shows nothing waited for it.
      {"nothing listening", "http://127.0.0.1:" + std::to_string(testing::UnusedPort()), 60s,
       "connect"},
      {"malformed base URL", "http://[::1", 60s, "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendHealthProber prober{.BaseURL = c.base, .Timeout = c.timeout};
    bool got = true;
    const auto start = std::chrono::steady_clock::now();
    auto lines = testing::LoggedDuring([&] { got = prober.Probe(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(got);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("HEAD " + c.base + "/health -> ERROR: "));
    EXPECT_THAT(lines[0], HasSubstr(c.wantInError));
  }
}

TEST(BackendHealthProber, AGivenClientIsUsedWithItsOwnSettings) {
  vt::ScriptedBackend backend(backendSite);
  struct Case {
    const char* name;
    std::chrono::milliseconds clientTimeout;
    bool clientFollows;
    std::chrono::milliseconds timeout;  // the prober's, which must not matter
    const char* path;
    bool want;
    const char* wantLogTail;
  } cases[] = {
      // Returning well within the prober's minute shows whose limit counted.
      {"its own limit", 300ms, true, 60s, "/hang", false, "ERROR: "},
      // 1 ms could not survive the server's pause.
      {"no limit of its own", 0ms, true, 1ms, "/pause", true, "status=200 ok=true"},
      {"its own redirect policy", 10s, false, 10s, "/to-ok", false, "status=302 ok=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Client client;
    client.Timeout = c.clientTimeout;
    client.FollowRedirects = c.clientFollows;
    BackendHealthProber prober{
        .BaseURL = backend.URL() + c.path, .Timeout = c.timeout, .Client = &client};
    bool got = !c.want;
    const auto start = std::chrono::steady_clock::now();
    auto lines = testing::LoggedDuring([&] { got = prober.Probe(); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(got, c.want);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("HEAD " + prober.BaseURL + "/health -> " + c.wantLogTail));
  }
}

}  // namespace
}  // namespace vestrel::desktop
