#pragma once
// The local origin's router: the offline shell page, files of the embedded tree, or the
// backend's own answer through the reverse proxy.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/embed.h"
#include "platform/http/handler.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "platform/http/websocket_relay.h"

namespace vestrel::desktop {

class SessionJar;

// Told when the router sees a reason to probe the backend now: a page navigation while the
// backend counts as unreachable (the user's retry), or a forwarded request that got no
// answer at all. Called on the request's thread; must return at once.
using ProbeHint = std::function<void(std::string_view why)>;

// Builds the routing handler. jar may be null: then no cookies are exchanged with the
// backend. probeNow may be empty. upstream carries the forwarded requests (the cache in
// front of the transport); null means the process-wide transport alone. The handler may be
// called from many threads at once. WebSocket upgrades the window's own documents make are
// relayed to the service with the same request and response hooks (sockets, when not null,
// holds them open for whoever must close them all); another origin's are refused with 403,
// and while the backend counts as down they get the 503 any script's request gets.
Result<http::Handler> NewBackendProxyHandler(const http::EmbeddedTree& tree,
                                             const std::string& backendURL,
                                             std::function<bool()> isBackendUp, SessionJar* jar,
                                             ProbeHint probeNow = {},
                                             std::shared_ptr<http::RoundTripper> upstream = nullptr,
                                             http::WebSocketRegistry* sockets = nullptr);

// Whether a WebSocket upgrade is the window's own: not marked as another document's by the
// shell, Sec-Fetch-Site "same-origin", and any Origin or Referer of the origin it was sent to
// ("http://" and its Host).
bool upgradeIsOurs(const http::Request& r);

// Whether a request loads a page (navigates a window or frame) rather than data or a
// subresource, by its Fetch Metadata: Sec-Fetch-Mode "navigate" or Sec-Fetch-Dest
// "document"; without either header, a GET is taken for a navigation.
bool isNavigationRequest(std::string_view method, const http::HeaderMap& header);

// The offline page for a request that is not a navigation: 503 and "Retry-After" "10",
// so a script sees that nothing reached the backend.
void serveOfflineUnavailable(http::ResponseWriter& w, std::string_view page);

// Whether the tree opens name (a file or a directory).
bool fileExistsInEmbed(const http::EmbeddedTree& tree, std::string_view name);

// What takes the place of a held-back page that broke off before any of it was sent (the
// brokenPage of RuntimeInjectMiddleware): the tree's offline page, 503, "Retry-After" "10".
std::function<void(http::ResponseWriter&)> offlineInsteadOfBrokenPage(
    const http::EmbeddedTree& tree);

// A Set-Cookie line of the service as the web view must take it for our origin (plain http
// on 127.0.0.1): without Domain, Secure, Partitioned and SameSite=None.
std::string ForOurOrigin(std::string_view line);

// The Set-Cookie line that gives the web view the session's name (kAccountCookie).
std::string AccountCookieLine(std::string_view key);
// The value of that cookie alone.
std::string AccountCookieValue(std::string_view key);

// scheme + "://" + host of a parsed base URL, host exactly as written.
std::string backendOrigin(const http::URL& base);

// The referer carried over onto origin: its escaped path (or "/") and raw query kept,
// its own scheme, host, user information and fragment dropped.
std::string rebase(std::string_view referer, std::string_view origin);

// The request hook: makes a forwarded request look as if a page of the backend's own
// origin had sent it, with the web view's cookies (those pages may see) and the jar's that
// no page sees; without any when the shell marked it as made by a document of another
// origin.
void rewriteUpstreamRequest(http::Request& out, const http::URL& base, const std::string& origin,
                            SessionJar* jar);

// The response hook: cookies into the jar, those pages may see also to the web view (for
// our origin), personal answers kept per session, redirects that point at the backend
// turned into local paths.
void rewriteUpstreamResponse(http::Response& resp, const std::string& origin, SessionJar* jar);

}  // namespace vestrel::desktop
