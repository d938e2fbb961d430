#include "apps/desktop/proxy.h"

#include <memory>
#include <utility>

#include "apps/desktop/debug_log.h"
#include "platform/http/file_server.h"
#include "platform/http/quote.h"
#include "platform/http/reverse_proxy.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kOfflineShellName = "index.html";

bool isOfflinePath(std::string_view path) { return path == "/offline" || path == "/offline.html"; }

}  // namespace

bool fileExistsInEmbed(const http::EmbeddedTree& tree, std::string_view name) {
  if (name.empty()) return false;
  return tree.Exists(name);
}

void serveEmbedShell(http::ResponseWriter& w, int status, std::string_view body) {
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

std::string backendOrigin(const http::URL& base) { return base.Scheme + "://" + base.Host; }

Result<http::Handler> NewBackendProxyHandler(const http::EmbeddedTree& tree,
                                             const std::string& backendURL,
                                             std::function<bool()> isBackendUp,
                                             SessionJar* jar) {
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
  (void)origin;
  (void)jar;

  auto proxy = std::make_shared<http::ReverseProxy>();
  proxy->Rewrite = [base](http::Request& out) { http::RewriteToTarget(base, out); };
  proxy->ErrorHandler = [offlineShell](http::ResponseWriter& w, http::Request&, const Error&) {
    w.Header().Set("Retry-After", "10");
    serveEmbedShell(w, 503, *offlineShell);
  };

  auto files = std::make_shared<http::Handler>(http::FileServer(tree));

  return http::Handler([offlineShell, isBackendUp = std::move(isBackendUp), tree, files, proxy](
                           http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.Target.Path;
    if (isOfflinePath(path)) {
      serveEmbedShell(w, 200, *offlineShell);
      return;
    }
    const bool up = isBackendUp();
    debugLog("proxy: {} {} isBackendUp={}", r.Method, path, up);
    if (!up) {
      serveEmbedShell(w, 200, *offlineShell);
      return;
    }
    if (path == "/" || path == "/index.html") {
      proxy->ServeHTTP(w, r);
      return;
    }
    std::string_view name = path;
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (fileExistsInEmbed(tree, name)) {
      (*files)(w, r);
      return;
    }
    proxy->ServeHTTP(w, r);
  });
}

}  // namespace vestrel::desktop
