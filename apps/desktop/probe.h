#pragma once
// The backend's health check: one HEAD of its health endpoint within a time limit. Every
// failure turns into a false verdict and one line of the diagnostic log; nothing is
// thrown or returned as an error.

#include <chrono>
#include <string>

#include "platform/http/client.h"

namespace vestrel::desktop {

// Built for one probe and passed by value; it keeps nothing between probes.
struct BackendHealthProber {
  // Scheme, host, optional path, no trailing slash. "/health" is appended as it stands.
  std::string BaseURL;
  // Overall limit of a client the prober makes itself.
  std::chrono::milliseconds Timeout{0};
  // When set, the probe goes out through this client as it is, with its own limit and
  // redirect policy; it must outlive the probe. Null: a fresh client with Timeout.
  const http::Client* Client = nullptr;

  // True when the health endpoint answers 2xx (after redirects) in time.
  bool Probe() const;
};

// The watcher's default probe: a prober with baseURL and timeout and its own client.
bool ProbeBackendHealth(const std::string& baseURL, std::chrono::milliseconds timeout);

}  // namespace vestrel::desktop
