/*
 * Exercises the client's Head call against a scripted local backend, checking redirects, sent
 * fields, error texts and the time limit. The site handler picks its canned answer from the
 * request target alone, so a test steers the exchange through the URL it asks for. Each test
 * builds its client with clientFor, runs Head, then checks the result and, where it matters, the
 * requests the backend recorded.
 */
#include "platform/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/ports.h"
#include "tests/support/scripted_backend.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
namespace vt = vestrel::testing;
using ::testing::HasSubstr;

// "/r/N" redirects N times down to "/r/0", which answers 204; "/login" sets a cookie on
// its way to "/home"; "/hang" never answers.
void site(vt::ScriptedBackend::Exchange& x) {
  const std::string& target = x.Request().Target;
  if (target.starts_with("/r/")) {
    // The digits after the three-character prefix are the hops still to go: "/r/2" leads to
    // "/r/1", then to "/r/0", which ends the chain.
    int left = std::stoi(target.substr(3));
    if (left > 0) {
      x.Send("HTTP/1.1 302 Found\r\nLocation: /r/" + std::to_string(left - 1) +
             "\r\nContent-Length: 0\r\n\r\n");
    } else {
      x.Send("HTTP/1.1 204 No Content\r\nX-Final: yes\r\n\r\n");
    }
  } else if (target == "/login") {
    x.Send(
        "HTTP/1.1 302 Found\r\nSet-Cookie: sid=1; Path=/\r\nLocation: /home\r\n"
        "Content-Length: 0\r\n\r\n");
  } else if (target == "/hop-to-hang") {
    x.Send("HTTP/1.1 302 Found\r\nLocation: /hang\r\nContent-Length: 0\r\n\r\n");
  } else if (target == "/hang") {
    // Nothing opens this gate, so no answer bytes are sent on this path before the close.
    vt::Gate never;
    x.Await(never);
    x.Close();
  } else {
    // The length announces five bytes but none follow, as is right for an answer to HEAD. A client
    // that waited for the body would stall here.
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  }
}

// Each test its own transport, so no connection is carried over from another test.
Client clientFor(std::chrono::milliseconds timeout = 0ms) {
  Client c;
  c.Transport = std::make_shared<http::Transport>();
  c.Timeout = timeout;
  return c;
}

TEST(ClientHead, FollowsRedirectsUpToItsLimit) {
  // A chain of N hops followed to its end takes N + 1 requests. With a limit of 2, "/r/3", "/r/2"
  // and "/r/1" are requested and the third redirect is the error, hence 3 requests.
  struct Case {
    const char* name;
    int hops;
    bool follow;
    int maxRedirects;
    int wantStatus;  // 0: an error
    size_t wantRequests;
  } cases[] = {
      {"no redirect", 0, true, 10, 204, 1},
      {"ten hops, the default limit", 10, true, 10, 204, 11},
      {"eleven hops, one too many", 11, true, 10, 0, 11},
      {"a lower limit", 3, true, 2, 0, 3},
      {"not following: the redirect is the answer", 2, false, 10, 302, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vt::ScriptedBackend backend(site);
    Client client = clientFor(10s);
    client.FollowRedirects = c.follow;
    client.MaxRedirects = c.maxRedirects;
    auto r = client.Head(backend.URL() + "/r/" + std::to_string(c.hops));
    // Checked ahead of the error branch, so failing cases must also stop after the right number of
    // requests.
    EXPECT_EQ(backend.Requests().size(), c.wantRequests);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message, HasSubstr("redirect"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Status, c.wantStatus);
    if (c.wantStatus == 204) {
      EXPECT_EQ(r->Header.Get("X-Final"), "yes");
    } else {
      // Fits the one 302 case, which starts at "/r/2" and stops at its first answer.
      EXPECT_EQ(r->Header.Get("Location"), "/r/1");
    }
  }
  EXPECT_EQ(Client{}.MaxRedirects, 10);
}

TEST(ClientHead, SendsABareHeadAndKeepsNoCookies) {
  vt::ScriptedBackend backend(site);
  Client client = clientFor(10s);
  // The second round would reveal a cookie kept from the first. Each round makes two requests,
  // "/login" and "/home", four in all.
  for (int i = 0; i < 2; ++i) {
    auto r = client.Head(backend.URL() + "/login");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Status, 200);
  }
  auto seen = backend.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& req : seen) {
    SCOPED_TRACE(req.Head);
    EXPECT_EQ(req.Method, "HEAD");
    // Neither the redirect's cookie nor any field of the client's own goes out.
    ASSERT_EQ(req.Fields.size(), 1u);
    EXPECT_EQ(req.Fields[0].first, "Host");
    EXPECT_EQ(req.Body, "");
  }
  EXPECT_EQ(seen[1].Target, "/home");
}

TEST(ClientHead, ErrorsAreReadable) {
  // The table's last row points into this string, so it must outlive the loop.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/x";
  struct Case {
    const char* name;
    std::string url;
    const char* wantInMessage;
  } cases[] = {
      {"malformed URL", "http://[::1/x", "parse \"http://[::1/x\""},
      {"not http", "ftp://127.0.0.1/x", "scheme"},
      {"nothing listening", refused, refused.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The long limit leaves room for each failure to come from its own cause and not from the
    // clock.
    auto r = clientFor(60s).Head(c.url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.wantInMessage));
  }
}

TEST(ClientHead, TimeLimitCoversTheWholeExchange) {
  // The second path answers its first request at once and stalls on the next, so a limit applied
  // only to the first request would miss it.
  for (const char* path : {"/hang", "/hop-to-hang"}) {
    SCOPED_TRACE(path);
    vt::ScriptedBackend backend(site);
    const auto start = std::chrono::steady_clock::now();
    auto r = clientFor(300ms).Head(backend.URL() + path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(std::make_error_code(std::errc::timed_out))) << r.error().message;
    // The server would hold the answer for 30 s.
    EXPECT_LT(took, 20s);
  }
}

}  // namespace
}  // namespace vestrel::http
