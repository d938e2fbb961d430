#pragma once
// What the router's proxy sends forwarded requests through: the app's private HTTP cache in
// front of the process-wide transport. The cache keeps its files beside the web view's own
// caches, in a folder of its own.

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/transport.h"

namespace vestrel::desktop {

// The application id: the desktop entry's name, and the name of the app's folders in the
// user's data and cache directories.
inline constexpr std::string_view kAppID = "ru.vestrel.Desktop";

// "ru.vestrel.Desktop/origin-cache" in the user's cache directory: $XDG_CACHE_HOME when
// set and non-empty (read as GLib reads it, so that the web view's caches and this one
// share their folder), else $HOME/.cache; on macOS $HOME/Library/Caches. Fails with
// "$HOME is not defined" when the home directory is needed and empty or unset.
Result<std::string> DefaultCacheDir();

// Gets the process-wide transport ready for the service at backendURL before its first
// request: the desktop's proxy settings for it are read in the background meanwhile.
void PrepareUpstream(const std::string& backendURL);

// The cache in cacheDir in front of the process-wide transport, logging to the diagnostic
// log; with an empty cacheDir, the transport alone.
std::shared_ptr<http::RoundTripper> NewUpstream(const std::string& cacheDir);

}  // namespace vestrel::desktop
