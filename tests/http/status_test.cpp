#include "platform/http/status.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "tests/support/raw_http.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;

// The small answers as the peer reads them, to the byte: the writer is shared by every
// answer the programs write themselves, and none of them may change on the wire unseen.
TEST(SmallAnswer, ReachesThePeerAsWrittenToTheByte) {
  struct Case {
    const char* name;
    const char* method;
    std::function<void(ResponseWriter&)> handler;
    std::string head;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a page that is never kept", "GET",
       [](ResponseWriter& w) { WriteAnswer(w, 503, kHTMLType, "<p>x</p>"); },
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Cache-Control: no-store\r\nContent-Length: 8\r\n\r\n",
       "<p>x</p>"},
      {"fields set before come first, those of more after the type", "GET",
       [](ResponseWriter& w) {
         w.Header().Set("Retry-After", "10");
         WriteAnswer(w, 200, kJavaScriptType, "1;", Keeping::NoCache,
                     {{"Referrer-Policy", "no-referrer"}});
       },
       "HTTP/1.1 200 OK\r\nRetry-After: 10\r\nContent-Type: text/javascript; charset=utf-8\r\n"
       "Cache-Control: no-cache\r\nReferrer-Policy: no-referrer\r\nContent-Length: 2\r\n\r\n",
       "1;"},
      {"a length the handler declared before is replaced", "GET",
       [](ResponseWriter& w) {
         w.Header().Set("Content-Length", "999");
         WriteAnswer(w, 200, kJSONType, "{}\n");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Cache-Control: no-store\r\nContent-Length: 3\r\n\r\n",
       "{}\n"},
      {"the plain-text error", "GET",
       [](ResponseWriter& w) { WriteError(w, "403 forbidden", 403); },
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 14\r\n\r\n",
       "403 forbidden\n"},
      {"HEAD: the length of the body it would have, and no body", "HEAD",
       [](ResponseWriter& w) { NotFound(w); },
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n",
       ""},
  };
  Server server(
      [&](ResponseWriter& w, Request& r) { cases.at(std::stoul(r.Target.RawQuery)).handler(w); });
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().message;
  ASSERT_TRUE(server.Start());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    testing::RawConn conn(*port);
    ASSERT_TRUE(conn.Send(std::string(c.method) + " /?" + std::to_string(i) +
                          " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto got = conn.ReadResponse(std::string_view(c.method) == "HEAD");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Head, c.head);
    EXPECT_EQ(got->RawBody, c.body);
  }
  server.Shutdown(1s);
}

}  // namespace
}  // namespace vestrel::http
