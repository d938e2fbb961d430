#include "platform/shell/origin_proxy.h"

namespace vestrel::shell {

std::optional<OwnProxySettings> ProxiesKeepingOriginDirect(std::string_view origin,
                                                           const ProxyLookup& lookup) {
  OwnProxySettings s;
  s.Origin = lookup(std::string(origin) + "/");
  if (s.Origin == "direct://") return std::nullopt;
  // The resolver reads https_proxy for https addresses (http_proxy when it is not set), so
  // the two may differ.
  s.Http = lookup("http://example.com/");
  s.Https = lookup("https://example.com/");
  return s;
}

std::string OwnProxySettingsNote(const OwnProxySettings& s) {
  std::string elsewhere = s.Http == s.Https ? s.Http : s.Http + " (http), " + s.Https + " (https)";
  return "the desktop's proxy settings would send the window's origin to " + s.Origin +
         "; the web view reaches it directly, and other addresses through " + elsewhere;
}

}  // namespace vestrel::shell
