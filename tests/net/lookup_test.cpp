// Failures that only a real network shows: names that do not resolve. These tests look up
// host names, so they run only inside tests/support/private-net.sh, where "backend.test"
// is 127.0.0.1, every other name fails at once, and nothing can leave the machine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "tests/support/scripted_backend.h"

namespace vestrel::http {
namespace {

namespace vt = vestrel::testing;

class PrivateNet : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* inside = std::getenv("VESTREL_IN_PRIVATE_NET");
    if (!inside || std::string_view(inside) != "1")
      GTEST_SKIP() << "looks up host names: run under tests/support/private-net.sh";
  }
};

Request get(const std::string& url) {
  Request r;
  r.Method = "GET";
  auto u = ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) r.Target = *u;
  return r;
}

// A pupil who opens the app before the Wi-Fi is up gets failed lookups first; once the
// network is there, the very next request must go through.
TEST_F(PrivateNet, AFailedLookupLeavesTheTransportWorking) {
  vt::ScriptedBackend backend([](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string port = std::to_string(backend.Port());
  Transport t;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto failed = t.Fetch(get("http://nowhere.test:" + port + "/"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Is(TransportFailure::NoResponse)) << failed.error().Message();
    auto good = t.Fetch(get("http://backend.test:" + port + "/"));
    ASSERT_TRUE(good) << good.error().Message();
    EXPECT_EQ(good->Body, "ok");
  }
}

}  // namespace
}  // namespace vestrel::http
