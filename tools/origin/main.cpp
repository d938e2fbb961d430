// vestrel-origin: the app's local origin served over HTTP on loopback, so benchmarks and
// black-box tests can reach exactly the handler chain the window uses. It adds no
// behaviour of its own.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "apps/desktop/backend.h"
#include "apps/desktop/jar.h"
#include "apps/desktop/origin.h"
#include "apps/desktop/watch.h"
#include "platform/base/stop_signals.h"
#include "platform/http/server.h"
#include "platform/http/status.h"
#include "platform/http/websocket_relay.h"
#include "platform/shell/verdict.h"

namespace {

struct Options {
  std::string backend;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool assumeUp = false;
  std::string session;  // empty: the jar lives in memory only
  std::string cache;    // empty: no cache
  std::chrono::milliseconds probeInterval{std::chrono::seconds(10)};
};

[[noreturn]] void usage(std::string_view problem) {
  std::cerr << "vestrel-origin: " << problem << "\n"
            << "usage: vestrel-origin --backend URL [--listen 127.0.0.1:PORT] [--assume-up]\n"
            << "                      [--probe-interval SECONDS] [--session PATH] [--cache DIR]\n";
  std::exit(2);
}

// The origin carries the user's session, so it only ever listens on loopback.
bool isLoopback(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host.rfind("127.", 0) == 0;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--backend") {
      o.backend = vestrel::desktop::stripTrailingSlashes(value());
    } else if (arg == "--listen") {
      std::string v = value();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) usage("--listen wants HOST:PORT");
      o.host = v.substr(0, colon);
      char* end = nullptr;
      long p = std::strtol(v.c_str() + colon + 1, &end, 10);
      if (colon + 1 == v.size() || *end != '\0' || p < 0 || p > 65535)
        usage("bad port in --listen");
      o.port = static_cast<uint16_t>(p);
      if (!isLoopback(o.host)) usage("--listen accepts loopback addresses only");
      if (o.host == "localhost") o.host = "127.0.0.1";
    } else if (arg == "--session") {
      o.session = value();
      if (o.session.empty()) usage("--session wants a path");
    } else if (arg == "--cache") {
      o.cache = value();
      if (o.cache.empty()) usage("--cache wants a folder");
    } else if (arg == "--assume-up") {
      o.assumeUp = true;
    } else if (arg == "--probe-interval") {
      // Fractions are welcome: tests watch the backend come and go in well under a second.
      std::string v = value();
      char* end = nullptr;
      double seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(seconds >= 0.001 && seconds <= 86400))
        usage("--probe-interval wants seconds, from 0.001 to 86400");
      o.probeInterval = std::chrono::milliseconds(std::llround(seconds * 1000));
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  if (o.backend.empty()) usage("--backend is required");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vestrel;
  Options opts = parseArgs(argc, argv);

  const StopSignals stopSignals;  // before any thread starts

  // The app's own watcher decides whether requests reach the backend, unless --assume-up
  // takes it as reachable throughout.
  desktop::BackendWatcher watcher;
  watcher.URL = opts.backend;
  watcher.Interval = opts.probeInterval;
  // Open WebSockets end when the backend counts as gone and when the origin stops.
  http::WebSocketRegistry sockets;
  watcher.OnBackendDown = [&sockets](const std::string&) { sockets.CloseAll(); };
  auto jar = desktop::OpenSessionJar(opts.session);
  desktop::OriginOptions origin;
  origin.BackendURL = opts.backend;
  origin.Jar = jar.get();
  origin.CacheDir = opts.cache;
  origin.Sockets = &sockets;
  if (!opts.assumeUp) {
    origin.IsBackendUp = [&watcher] { return watcher.IsLoaded(); };
    origin.ProbeNow = [&watcher](std::string_view why) { watcher.RequestProbe(why); };
  }
  auto handler = desktop::NewOriginHandler(std::move(origin));
  if (!handler) {
    std::cerr << "vestrel-origin: " << handler.error().message << "\n";
    return 1;
  }

  // The same chain the window uses, given the window's verdict on who made each request
  // (verdict.h: a client without Fetch Metadata, curl or a benchmark, acts as the window).
  // There is no door: this serves tests and benchmarks, not a user's session.
  http::Server server([chain = std::move(*handler)](http::ResponseWriter& w, http::Request& r) {
    const shell::Verdict v = shell::MarkVerdict(r, shell::Front::OriginTool);
    if (v.Refusal) return http::WriteError(w, "403 forbidden", v.Refusal);
    chain(w, r);
  });
  auto port = server.Listen(opts.host, opts.port);
  if (!port) {
    std::cerr << "vestrel-origin: listen: " << port.error().message << "\n";
    return 1;
  }
  if (auto started = server.Start(); !started) {
    std::cerr << "vestrel-origin: serve: " << started.error().message << "\n";
    return 1;
  }
  std::printf("listening on http://%s:%u\n", opts.host.c_str(), static_cast<unsigned>(*port));
  std::fflush(stdout);

  // Declared after everything it uses, so it is stopped and joined first on the way out
  // (after at most the probe in progress).
  std::jthread watching;
  if (!opts.assumeUp) {
    watching = std::jthread([&watcher](std::stop_token stop) { watcher.Watch(stop); });
  }

  stopSignals.Wait();
  sockets.CloseAll();
  server.Shutdown(std::chrono::seconds(2));
  return 0;
}
