#pragma once
// The local origin's handler chain, built in one place for every program that serves it:
// the embedded tree, the session jar and the router (with the cache in front of the
// transport), wrapped by the script injection. The window's asset handler and
// vestrel-origin are this chain; neither adds behaviour of its own to it.

#include <functional>
#include <string>

#include "apps/desktop/proxy.h"
#include "platform/base/result.h"
#include "platform/http/handler.h"

namespace vestrel::desktop {

struct OriginOptions {
  // The backend base URL as resolved once at startup (no trailing "/").
  std::string BackendURL;
  // Whether requests may go to the backend now; unset counts as always.
  std::function<bool()> IsBackendUp;
  // May be null: then no cookies are exchanged with the backend.
  SessionJar* Jar = nullptr;
  // May be empty.
  ProbeHint ProbeNow;
  // The folder of the private HTTP cache; empty: no cache, the transport alone.
  std::string CacheDir;
  // May be null. The page's WebSockets open through the chain, for the app to close them
  // all (quitting, the backend gone offline).
  http::WebSocketRegistry* Sockets = nullptr;
};

// The chain for options, or why it cannot be built ("embedded frontend/dist: ..." or
// "NewBackendProxyHandler: ...", e.g. a backend URL without a scheme). The handler may be
// called from many threads at once.
Result<http::Handler> NewOriginHandler(OriginOptions options);

}  // namespace vestrel::desktop
