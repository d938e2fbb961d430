#pragma once
// The proxy the desktop's settings name for a URL: the desktop configuration, a PAC file
// or the environment (http_proxy, https_proxy, no_proxy), as the system's proxy library
// reads them. Internal to the transport; kept out of its public header.

#include <string>
#include <string_view>

namespace vestrel::http {

// The proxy for scheme://host (host as written, port included) in the form libcurl takes
// ("http://proxy:3128", "socks5h://proxy:1080"), or empty for a direct connection. Loopback
// hosts are always direct. Answers are kept for a while and refreshed in the background, so
// only the first request to an origin waits for the settings to be read; the caller's
// thread does that waiting, never the transport's own.
std::string ProxyFor(std::string_view scheme, std::string_view host);

// Starts reading the settings for scheme://host on a thread of the resolver's own, so that
// the first request there does not wait for them (the proxy library takes tens of
// milliseconds to set itself up).
void PrepareProxyFor(std::string_view scheme, std::string_view host);

// Turns one answer of the proxy library ("direct://", "http://h:p", "socks://h:p", ...)
// into the libcurl form; not usable for kinds libcurl cannot speak.
struct ProxyChoice {
  bool usable = false;
  std::string curlProxy;  // empty: direct
};
ProxyChoice ProxyFromAnswer(std::string_view answer);

// True for names and addresses that never leave the machine.
bool IsLoopbackHost(std::string_view host);

}  // namespace vestrel::http
