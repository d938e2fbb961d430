#include "platform/http/system_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http/client.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/private_net.h"
#include "tests/support/scripted_backend.h"

namespace vestrel::http {
namespace {

using namespace std::chrono_literals;
namespace vt = vestrel::testing;
using ::testing::Contains;

TEST(SystemProxyTest, ReadsTheProxyLibrarysAnswers) {
  struct Case {
    const char* answer;
    bool usable;
    const char* curl;
  } cases[] = {
      {"direct://", true, ""},
      {"http://proxy.school:3128", true, "http://proxy.school:3128"},
      {"HTTP://Proxy:8080", true, "http://Proxy:8080"},
      {"https://proxy:443", true, "https://proxy:443"},
      {"http://user:secret@proxy:3128", true, "http://user:secret@proxy:3128"},
      // Names go to the SOCKS proxy to resolve: only it may know them.
      {"socks://proxy:1080", true, "socks5h://proxy:1080"},
      {"socks5://proxy:1080", true, "socks5h://proxy:1080"},
      {"socks4://proxy:1080", true, "socks4a://proxy:1080"},
      {"socks5h://proxy:1080", true, "socks5h://proxy:1080"},
      {"ftp://proxy:21", false, ""},
      {"http://", false, ""},
      {"not a url", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ProxyChoice got = ProxyFromAnswer(c.answer);
    EXPECT_EQ(got.usable, c.usable);
    if (c.usable) {
      EXPECT_EQ(got.curlProxy, c.curl);
    }
  }
}

TEST(SystemProxyTest, LoopbackNeverGoesThroughAProxy) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8765", true}, {"127.3.2.1", true},     {"localhost", true},
      {"LOCALHOST:80", true},   {"app.localhost", true}, {"[::1]:8080", true},
      {"[::1]", true},          {"128.0.0.1", false},    {"10.0.0.1:80", false},
      {"vestrel.ru", false},    {"localhost.ru", false}, {"[::2]:80", false},
      {"127.0.0.1.nip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

// http_proxy and no_proxy from the environment, through the system's proxy library, for
// the proxy's exchanges and the probe's alike. The backend's name is known only to the
// proxy: the test's namespace has no resolver for it.
TEST(SystemProxyTest, TheEnvironmentsProxyCarriesRequestsNoProxyExempts) {
  if (!vt::InPrivateNet()) return vt::RerunInPrivateNet({.Hosts = {"direct.test"}});
  vt::ScriptedBackend hidden([](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhidden");
  });
  vt::ScriptedBackend direct([](vt::ScriptedBackend::Exchange& x) {
    x.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect");
  });
  vt::ForwardProxy proxy({{"hidden.test", hidden.Port()}});
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::setenv("no_proxy", "direct.test", 1);

  auto transport = std::make_shared<Transport>();
  const std::string hiddenURL = "http://hidden.test:" + std::to_string(hidden.Port());
  // Read ahead, as the app does at start: the answer is the same as one read on demand.
  transport->Prepare(*ParseURL(hiddenURL));
  transport->Prepare(*ParseURL(hiddenURL));
  Request req;
  req.Target = *ParseURL(hiddenURL + "/page?q=1");
  auto page = transport->Fetch(req);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Body, "hidden");

  Client probe{.Transport = transport, .Timeout = 10s};
  auto health = probe.Head(hiddenURL + "/health");
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->Status, 200);

  Request other;
  other.Target = *ParseURL("http://direct.test:" + std::to_string(direct.Port()) + "/d");
  auto exempt = transport->Fetch(other);
  ASSERT_TRUE(exempt) << exempt.error().Message();
  EXPECT_EQ(exempt->Body, "direct");

  auto lines = proxy.RequestLines();
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines, Contains("GET " + hiddenURL + "/page?q=1 HTTP/1.1"));
  EXPECT_THAT(lines, Contains("HEAD " + hiddenURL + "/health HTTP/1.1"));
  EXPECT_EQ(direct.Requests().size(), 1u);
}

}  // namespace
}  // namespace vestrel::http
