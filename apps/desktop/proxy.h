#pragma once
// The local origin's router: the offline shell page, files of the embedded tree, or the
// backend's own answer through the reverse proxy.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/embed.h"
#include "platform/http/handler.h"
#include "platform/http/result.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"

namespace vestrel::desktop {

class SessionJar;

// Builds the routing handler. jar may be null: then no cookies are exchanged with the
// backend. upstream carries the forwarded requests (the cache in front of the transport);
// null means the process-wide transport alone. The handler may be called from many
// threads at once.
Result<http::Handler> NewBackendProxyHandler(
    const http::EmbeddedTree& tree, const std::string& backendURL,
    std::function<bool()> isBackendUp, SessionJar* jar,
    std::shared_ptr<http::RoundTripper> upstream = nullptr);

// Whether the tree opens name (a file or a directory).
bool fileExistsInEmbed(const http::EmbeddedTree& tree, std::string_view name);

// An offline answer: the page as HTML that must never be cached.
void serveEmbedShell(http::ResponseWriter& w, int status, std::string_view body);

// scheme + "://" + host of a parsed base URL, host exactly as written.
std::string backendOrigin(const http::URL& base);

// The referer carried over onto origin: its escaped path (or "/") and raw query kept,
// its own scheme, host, user information and fragment dropped.
std::string rebase(std::string_view referer, std::string_view origin);

// The request hook: makes a forwarded request look as if a page of the backend's own
// origin had sent it, with the jar's cookies instead of the web view's.
void rewriteUpstreamRequest(http::Request& out, const http::URL& base, const std::string& origin,
                            SessionJar* jar);

// The response hook: cookies into the jar instead of the web view, redirects that point
// at the backend turned into local paths.
void rewriteUpstreamResponse(http::Response& resp, const std::string& origin, SessionJar* jar);

}  // namespace vestrel::desktop
