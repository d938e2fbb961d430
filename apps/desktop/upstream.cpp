/*
 * Works out where cached answers live from the environment, then builds the round tripper for
 * forwarded requests: the shared default transport, wrapped in a cache only when a directory is
 * given.
 */
#include "apps/desktop/upstream.h"

#include <cstdlib>

#include "apps/desktop/debug_log.h"
#include "platform/http/cache.h"
#include "platform/http/url.h"

namespace vestrel::desktop {

Result<std::string> DefaultCacheDir() {
  // Trailing slashes go first, so a home of "/" gives "/.cache", not "//.cache".
  auto join = [](std::string dir, std::string_view rest) {
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/" + std::string(rest);
  };
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A std::string must not be built from null; unset and empty both reach the fallback below.
  std::string cacheDir = xdg ? xdg : "";
#if defined(__APPLE__)
  cacheDir.clear();
#endif
  if (cacheDir.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail("$HOME is not defined");
#if defined(__APPLE__)
    cacheDir = join(home, "Library/Caches");
#else
    cacheDir = join(home, ".cache");
#endif
  }
  return join(join(cacheDir, kAppID), "origin-cache");
}

void PrepareUpstream(const std::string& backendURL) {
  // A URL that does not parse is skipped silently.
  if (auto url = http::ParseURL(backendURL)) http::Transport::Default()->Prepare(*url);
}

std::shared_ptr<http::RoundTripper> NewUpstream(const std::string& cacheDir) {
  std::shared_ptr<http::RoundTripper> transport = http::Transport::Default();
  if (cacheDir.empty()) return transport;
  http::HTTPCacheOptions options;
  options.Dir = cacheDir;
  // Passed as an argument, so braces in the line are not read as placeholders.
  options.Log = [](std::string_view line) { debugLog("{}", line); };
  options.ReportEvery = std::chrono::minutes(1);
  return std::make_shared<http::HTTPCache>(std::move(options), std::move(transport));
}

}  // namespace vestrel::desktop
