#include "apps/desktop/origin.h"

#include <utility>

#include "apps/desktop/assets.h"
#include "apps/desktop/runtime_inject.h"
#include "apps/desktop/upstream.h"

namespace vestrel::desktop {

Result<http::Handler> NewOriginHandler(OriginOptions options) {
  auto tree = http::EmbeddedTree(embeddedAssets()).Sub("frontend/dist");
  if (!tree) return Fail(Wrap("embedded frontend/dist", std::move(tree.error())));
  std::function<bool()> isBackendUp = std::move(options.IsBackendUp);
  if (!isBackendUp) isBackendUp = [] { return true; };
  auto router = NewBackendProxyHandler(*tree, options.BackendURL, std::move(isBackendUp),
                                       options.Jar, std::move(options.ProbeNow),
                                       NewUpstream(options.CacheDir), options.Sockets);
  if (!router) return Fail(Wrap("NewBackendProxyHandler", std::move(router.error())));
  // While the window is being made; the watcher's first probe comes right after it.
  PrepareUpstream(options.BackendURL);
  // The router first, then the scripts: every page it produces gets them, the offline
  // page that replaces a broken one included.
  return RuntimeInjectMiddleware(std::move(*router), offlineInsteadOfBrokenPage(*tree));
}

}  // namespace vestrel::desktop
