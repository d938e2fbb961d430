/*
 * Turns one HEAD request into a yes-or-no health verdict, logging the outcome whether the request
 * fails or gets a status.
 */
#include "apps/desktop/probe.h"

#include "apps/desktop/debug_log.h"

namespace vestrel::desktop {

bool BackendHealthProber::Probe() const {
  http::Client own;
  own.Timeout = Timeout;
  // Binds without copying, so own must stay in this scope until Head returns.
  const http::Client& client = Client ? *Client : own;

  const std::string url = BaseURL + "/health";
  auto head = client.Head(url);
  if (!head) {
    debugLog("HEAD {} -> ERROR: {}", url, head.error().message);
    return false;
  }
  // An answer alone is not enough: 204 passes, 503 does not.
  const bool ok = head->Status >= 200 && head->Status <= 299;
  debugLog("HEAD {} -> status={} ok={}", url, head->Status, ok);
  return ok;
}

bool ProbeBackendHealth(const std::string& baseURL, std::chrono::milliseconds timeout) {
  return BackendHealthProber{.BaseURL = baseURL, .Timeout = timeout, .Client = nullptr}.Probe();
}

}  // namespace vestrel::desktop
