/*
 * Checks when the window needs proxy settings of its own and what they hold. Each case hands
 * ProxiesKeepingOriginDirect the window's https origin and a Desktop, a callable that plays the
 * system resolver, and compares the optional result field by field. A second test pins the
 * sentence that OwnProxySettingsNote builds from the same struct.
 */
#include "platform/shell/origin_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vestrel::shell {
namespace {

// The answer for an address that needs no proxy; it also stands in the expected settings where one
// scheme stays direct.
constexpr const char* kDirect = "direct://";

// A desktop as the system's resolver answers for it: a proxy for http addresses and one for
// https ones, and whether loopback is excepted.
struct Desktop {
  std::string http, https;
  bool loopbackExcepted = false;
  std::string operator()(const std::string& uri) const {
    if (loopbackExcepted && uri.find("://127.0.0.1") != std::string::npos) return kDirect;
    return uri.starts_with("https:") ? https : http;
  }
};

TEST(OriginProxy, OnlyADesktopThatWouldProxyOurOriginGetsOwnSettings) {
  const std::string origin = "https://127.0.0.1:25000";
  struct Case {
    const char* what;
    Desktop desktop;
    // Empty when the desktop already leaves the origin direct and nothing needs overriding.
    std::optional<OwnProxySettings> want;
  } cases[] = {
      {"no proxy at all", {kDirect, kDirect}, std::nullopt},
      {"a proxy with loopback excepted",
       {"http://proxy:3128", "http://proxy:3128", true},
       std::nullopt},
      // http_proxy alone: the resolver takes it for https too.
      {"one proxy for everything",
       {"http://proxy:3128", "http://proxy:3128"},
       OwnProxySettings{"http://proxy:3128", "http://proxy:3128", "http://proxy:3128"}},
      {"a proxy for https only, which our origin is",
       {kDirect, "http://tls-proxy:8080"},
       OwnProxySettings{"http://tls-proxy:8080", kDirect, "http://tls-proxy:8080"}},
      {"one proxy for each scheme",
       {"http://proxy:3128", "socks://tls-proxy:1080"},
       OwnProxySettings{"socks://tls-proxy:1080", "http://proxy:3128", "socks://tls-proxy:1080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ProxiesKeepingOriginDirect(origin, c.desktop);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // The assertion above made both sides agree, so here both are empty and there are no fields to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->Origin, c.want->Origin);
    EXPECT_EQ(got->Http, c.want->Http);
    EXPECT_EQ(got->Https, c.want->Https);
  }
}

TEST(OriginProxy, TheLogSaysWhereEachSchemeGoes) {
  // A proxy shared by both schemes is named once; different ones are listed with their scheme.
  EXPECT_EQ(OwnProxySettingsNote({"http://p:1", "http://p:1", "http://p:1"}),
            "the desktop's proxy settings would send the window's origin to http://p:1; the web "
            "view reaches it directly, and other addresses through http://p:1");
  EXPECT_EQ(OwnProxySettingsNote({"http://s:2", kDirect, "http://s:2"}),
            "the desktop's proxy settings would send the window's origin to http://s:2; the web "
            "view reaches it directly, and other addresses through direct:// (http), "
            "http://s:2 (https)");
}

}  // namespace
}  // namespace vestrel::shell
