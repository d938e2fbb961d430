#include "apps/desktop/proxy.h"

#include <optional>

#include <memory>
#include <utility>
#include <vector>

#include "apps/desktop/debug_log.h"
#include "apps/desktop/jar.h"
#include "platform/http/cache_policy.h"
#include "platform/http/cookie.h"
#include "platform/http/file_server.h"
#include "platform/http/quote.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/status.h"
#include "platform/shell/identity.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kOfflineShellName = "index.html";

bool isOfflinePath(std::string_view path) {
  return path == "/offline" || path == "/offline.html";
}

}  // namespace

bool fileExistsInEmbed(const http::EmbeddedTree& tree, std::string_view name) {
  if (name.empty()) return false;
  return tree.Exists(name);
}

bool isNavigationRequest(std::string_view method, const http::HeaderMap& header) {
  std::string_view mode = header.Get("Sec-Fetch-Mode");
  std::string_view dest = header.Get("Sec-Fetch-Dest");
  if (!mode.empty() || !dest.empty()) {
    return http::HeaderMap::EqualFold(mode, "navigate") ||
           http::HeaderMap::EqualFold(dest, "document");
  }
  return method == "GET";
}

void serveOfflineUnavailable(http::ResponseWriter& w, std::string_view page) {
  w.Header().Set("Retry-After", "10");
  http::WriteAnswer(w, 503, http::kHTMLType, page);
}

std::function<void(http::ResponseWriter&)> offlineInsteadOfBrokenPage(
    const http::EmbeddedTree& tree) {
  auto read = tree.ReadFile(kOfflineShellName);
  auto page = std::make_shared<const std::string>(read ? std::string(*read) : std::string());
  return [page](http::ResponseWriter& w) { serveOfflineUnavailable(w, *page); };
}

std::string ForOurOrigin(std::string_view line) {
  std::string out;
  bool first = true;
  http::ForEachCookiePair(line, [&](std::string_view part, std::string_view name,
                                    std::string_view value) {
    if (first) {
      out = std::string(part);
      first = false;
      return;
    }
    // Domain names the service's host, not ours. Secure and SameSite=None say nothing on our
    // origin (always https; no other site gets its cookies, as third-party cookies are
    // blocked), so the web view keeps such a cookie under the engine's defaults.
    if (http::HeaderMap::EqualFold(name, "domain") || http::HeaderMap::EqualFold(name, "secure") ||
        http::HeaderMap::EqualFold(name, "partitioned") ||
        (http::HeaderMap::EqualFold(name, "samesite") &&
         http::HeaderMap::EqualFold(value, "none")) ||
        part.empty()) {
      return;
    }
    out += "; ";
    out += part;
  });
  return out;
}

std::string AccountCookieValue(std::string_view key) {
  // An empty key (no session) is a value of its own, so that it, too, differs from every
  // account's.
  return key.empty() ? std::string("none") : std::string(key);
}

std::string AccountCookieLine(std::string_view key) {
  return std::string(shell::kAccountCookie) + "=" + AccountCookieValue(key) +
         "; Path=/; HttpOnly; SameSite=Lax";
}

std::string backendOrigin(const http::URL& base) {
  return base.Scheme + "://" + base.Host;
}

std::string rebase(std::string_view referer, std::string_view origin) {
  auto parsed = http::ParseURL(referer);
  if (!parsed) return std::string(origin) + "/";
  std::string path = parsed->EscapedPath();
  if (path.empty()) path = "/";
  std::string out = std::string(origin) + path;
  if (!parsed->RawQuery.empty()) out += "?" + parsed->RawQuery;
  return out;
}

void rewriteUpstreamRequest(http::Request& out, const http::URL& base, const std::string& origin,
                            SessionJar* jar) {
  http::RewriteToTarget(base, out);
  out.Host = base.Host;
  for (std::string_view name : {"X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip", "Forwarded"})
    out.Header.Del(name);
  // Present with no value: whatever the web view sent is dropped, and the proxy adds no
  // client address of its own.
  out.Header.SetPresentEmpty("X-Forwarded-For");
  out.Header.Set("X-Vestrel-Shell", shell::kShellIdentifier);
  // The shell's verdict on who made the request is for us, not for the service.
  const bool foreign = out.Header.Has(shell::kForeignInitiatorHeader);
  out.Header.Del(shell::kForeignInitiatorHeader);
  if (!out.Header.Get("Origin").empty()) out.Header.Set("Origin", origin);
  if (std::string_view referer = out.Header.Get("Referer"); !referer.empty())
    out.Header.Set("Referer", rebase(std::string(referer), origin));
  // The web view holds the cookies pages may see (a page script may have set one a moment
  // ago): its Cookie field is their truth for this request. The jar adds the ones no page
  // sees. The shell's own cookies stay behind.
  std::string fromView;
  if (const auto* fields = out.Header.Values("Cookie")) {
    for (const auto& field : *fields) {
      http::ForEachCookiePair(
          field, [&](std::string_view pair, std::string_view name, std::string_view) {
            if (pair.empty() || name == shell::kAccountCookie || name == shell::kDoorCookie) return;
            if (!fromView.empty()) fromView += "; ";
            fromView += pair;
          });
    }
  }
  out.Header.Del("Cookie");
  // A document of another origin acts without the user's session, as the service's cookies
  // would in a browser (SameSite): it may load what anyone may, and nothing more.
  if (!jar || foreign) return;
  // Cookies whose names cannot be sent are left out by the writer, so test its text.
  std::string cookies = http::WriteCookieHeader(jar->HiddenFor(out.Target.Path));
  if (!fromView.empty()) cookies += (cookies.empty() ? "" : "; ") + fromView;
  if (!cookies.empty()) out.Header.Set("Cookie", cookies);
}

void rewriteUpstreamResponse(http::Response& resp, const std::string& origin, SessionJar* jar) {
  std::optional<std::string> account;
  std::vector<std::string> forPages;
  if (jar) {
    const auto* lines = resp.Header.Values("Set-Cookie");
    if (lines && !lines->empty() && lines->size() <= http::kMaxSetCookieLines) {
      std::vector<http::Cookie> received;
      for (const auto& line : *lines) {
        auto c = http::ParseSetCookie(line);
        if (!c) continue;
        // Those pages may see go on to the web view as well, so document.cookie shows them
        // at once; as host-only cookies of our origin, which is plain http.
        if (!c->HttpOnly) forPages.push_back(ForOurOrigin(line));
        received.push_back(std::move(*c));
      }
      account = jar->Store(received);
    }
  }
  resp.Header.Del("Set-Cookie");
  for (const auto& line : forPages) resp.Header.Add("Set-Cookie", line);
  // The session changed with this answer: the web view learns its new name before it makes
  // its next request.
  if (account) resp.Header.Add("Set-Cookie", AccountCookieLine(*account));
  // A personal answer is kept by the web view per session (kAccountCookie), never shown to
  // another.
  if (http::ParseCacheControl(resp.Header).Private) resp.Header.Add("Vary", "Cookie");

  // Any redirect to the backend's origin comes back to ours, so the next request passes
  // the router (and the jar) again.
  const std::string originSlash = origin + "/";
  std::string location(resp.Header.Get("Location"));
  if (location == origin || location.rfind(originSlash, 0) == 0) {
    std::string local = location.substr(origin.size());
    resp.Header.Set("Location", local.empty() ? "/" : local);
  }
  // HX-Redirect is only rewritten below the origin: a bare origin stays as it came.
  std::string hx(resp.Header.Get("HX-Redirect"));
  if (hx.rfind(originSlash, 0) == 0) resp.Header.Set("HX-Redirect", hx.substr(origin.size()));
}

// A socket goes with the session only when a document of the origin it was sent to opened
// it: Sec-Fetch-Site "same-origin" (which the engine always sends with a WebSocket and a page
// cannot set), and an Origin and Referer, where present, of that same origin. The engine never
// sends "none" with a WebSocket; no client of ours sends one without Fetch Metadata.
bool upgradeIsOurs(const http::Request& r) {
  if (r.Header.Has(shell::kForeignInitiatorHeader)) return false;
  const auto* sites = r.Header.Values("Sec-Fetch-Site");
  if (!sites || sites->empty()) return false;
  for (const auto& s : *sites) {
    if (s != "same-origin") return false;
  }
  // Either scheme: the Host is the one this server answers for, and one port speaks one of
  // them (the window's origin https, the origin tool http), so only our pages can name it.
  for (const char* name : {"Origin", "Referer"}) {
    const auto* values = r.Header.Values(name);
    if (!values) continue;
    for (const auto& v : *values) {
      bool same = false;
      for (const char* scheme : {"https://", "http://"}) {
        const std::string self = scheme + r.Host;
        same = same || v == self || v.starts_with(self + "/");
      }
      if (!same) return false;
    }
  }
  return true;
}

Result<http::Handler> NewBackendProxyHandler(const http::EmbeddedTree& tree,
                                             const std::string& backendURL,
                                             std::function<bool()> isBackendUp, SessionJar* jar,
                                             ProbeHint probeNow,
                                             std::shared_ptr<http::RoundTripper> upstream,
                                             http::WebSocketRegistry* sockets) {
  auto parsed = http::ParseURL(backendURL);
  if (!parsed) return Fail(Wrap("parse backend URL", parsed.error()));
  const http::URL base = std::move(*parsed);
  if (base.Scheme.empty() || base.Host.empty())
    return Fail("parse backend URL: " + http::Quote(backendURL) + " без схемы или адреса");

  auto page = tree.ReadFile(kOfflineShellName);
  if (!page) return Fail(Wrap("offline shell missing (frontend/dist/index.html)", page.error()));
  // Kept as its own copy so the router does not depend on where the tree's bytes live.
  auto offlineShell = std::make_shared<const std::string>(*page);
  const std::string origin = backendOrigin(base);

  auto makeProxy = [&](SessionJar* cookies) {
    auto proxy = std::make_shared<http::ReverseProxy>();
    // Below the routing: the offline answers above never depend on what is cached, and
    // every answer, cached or not, passes the response hook and the script injection.
    proxy->Transport = upstream;
    proxy->Rewrite = [base, origin, cookies](http::Request& out) {
      rewriteUpstreamRequest(out, base, origin, cookies);
    };
    proxy->ModifyResponse = [origin, cookies](http::Response& resp) -> Result<void> {
      rewriteUpstreamResponse(resp, origin, cookies);
      return {};
    };
    proxy->ErrorHandler = [offlineShell, probeNow](http::ResponseWriter& w, http::Request&,
                                                   const Error& err) {
      // No answer at all (refused, name, TLS, nothing before the head): the backend may be
      // gone, and the next tick can be seconds away.
      if (probeNow && err.Is(http::make_error_code(http::TransportFailure::NoResponse)))
        probeNow("a forwarded request got no answer");
      serveOfflineUnavailable(w, *offlineShell);
    };
    return proxy;
  };
  // What a document of another origin makes neither sends the session's cookies nor
  // changes them: a browser would neither send nor take SameSite cookies across sites, so
  // a foreign frame can neither act as the user nor sign them out or in.
  auto own = makeProxy(jar);
  auto foreign = makeProxy(nullptr);

  // A page's WebSocket: rewritten as every forwarded request, its answer's cookies into the
  // jar. Only the window's own sockets get this far, so the jar always takes part.
  http::WebSocketRelayOptions live;
  live.Rewrite = [base, origin, jar](http::Request& out) {
    rewriteUpstreamRequest(out, base, origin, jar);
  };
  live.ModifyResponse = [origin, jar](http::Response& resp) {
    rewriteUpstreamResponse(resp, origin, jar);
  };
  live.ErrorHandler = [offlineShell, probeNow](http::ResponseWriter& w, const Error& err) {
    debugLog("proxy: websocket: {}", err.Message());
    if (probeNow) probeNow("a WebSocket got no answer");
    serveOfflineUnavailable(w, *offlineShell);
  };
  live.Registry = sockets;
  auto relay = std::make_shared<const http::WebSocketRelay>(std::move(live));

  auto files = std::make_shared<http::Handler>(http::FileServer(tree));
  // While the backend counts as reachable: the start page from the backend, else a file of
  // the embedded tree where there is one, else the backend.
  auto forward = [tree, files](http::ResponseWriter& w, http::Request& r,
                               const http::ReverseProxy& proxy) {
    const std::string& path = r.Target.Path;
    if (path == "/" || path == "/index.html") {
      proxy.ServeHTTP(w, r);
      return;
    }
    std::string_view name = path;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (fileExistsInEmbed(tree, name)) {
      (*files)(w, r);
      return;
    }
    proxy.ServeHTTP(w, r);
  };

  return http::Handler([offlineShell, isBackendUp = std::move(isBackendUp), forward, own, foreign,
                        relay,
                        probeNow = std::move(probeNow)](http::ResponseWriter& w, http::Request& r) {
    const auto& proxy = r.Header.Has(shell::kForeignInitiatorHeader) ? foreign : own;
    const std::string& path = r.Target.Path;
    if (http::IsWebSocketUpgrade(r.Header)) {
      // Another origin's document must not open a socket that carries the user's session
      // (cross-site WebSocket hijacking): it never reaches the service.
      if (!upgradeIsOurs(r)) {
        debugLog("proxy: websocket {} refused: not the window's own", path);
        http::WriteError(w, "403 forbidden", 403);
        return;
      }
      if (!isBackendUp()) {
        debugLog("proxy: websocket {} isBackendUp=false", path);
        serveOfflineUnavailable(w, *offlineShell);
        return;
      }
      debugLog("proxy: websocket {}", path);
      relay->ServeHTTP(w, r);
      return;
    }
    if (isOfflinePath(path)) {
      http::WriteAnswer(w, 200, http::kHTMLType, *offlineShell);
      return;
    }
    const bool up = isBackendUp();
    auto logLine = [&] { debugLog("proxy: {} {} isBackendUp={}", r.Method, path, up); };
    logLine();
    if (!up) {
      // A page gets the offline page as a page; anything a script asked for must not look
      // like it reached the backend (a saved answer reported as saved would be lost).
      if (!isNavigationRequest(r.Method, r.Header)) {
        serveOfflineUnavailable(w, *offlineShell);
        return;
      }
      // Loading a page while offline is the user asking to retry (the offline page's
      // button, a reload): worth a probe now rather than at the next tick.
      if (probeNow) probeNow("retry: " + r.Method + " " + path);
      http::WriteAnswer(w, 200, http::kHTMLType, *offlineShell);
      return;
    }
    forward(w, r, *proxy);
  });
}

}  // namespace vestrel::desktop
