#pragma once
// The web view follows the desktop's proxy settings; when they would send our origin through
// a proxy (no loopback exception), the door's secret would go with every request. The web
// view then gets settings of its own: loopback direct, every other address through the
// proxy the desktop names for its scheme, so that nothing else changes for the pages.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::shell {

// The desktop's first proxy for a URI as the system's resolver answers it: "direct://" for
// none, else "http://host:port", "socks://host:port", ...
using ProxyLookup = std::function<std::string(const std::string& uri)>;

struct OwnProxySettings {
  std::string Origin;  // where the desktop would have sent our origin
  // For the addresses elsewhere, by scheme; "direct://" for none. (A PAC file's answers per
  // address become its answer for one address elsewhere.)
  std::string Http, Https;
};

// Nothing when the desktop already reaches origin directly.
std::optional<OwnProxySettings> ProxiesKeepingOriginDirect(std::string_view origin,
                                                           const ProxyLookup& lookup);

// The diagnostic log's line about them.
std::string OwnProxySettingsNote(const OwnProxySettings& s);

}  // namespace vestrel::shell
