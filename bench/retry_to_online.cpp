// Retry press to Online, in a real window. The test build of the app runs against a backend
// played here on the loopback port that build is fixed to. Each round starts the app with
// the backend down, waits for the offline page, brings the backend back and presses
// «Повторить» right away, then times, from the press:
//   probe  - the first health check the backend answered healthy,
//   page   - the backend's start page asked for (the app is Online and the window left
//            the offline page),
//   paint  - the backend's page on screen (the window polled every few milliseconds).
// Without the press, the app would notice at its next scheduled probe, up to 10 s later.
//
//   tests/e2e/run-under-x.sh build/bin/retry_to_online_bench [ROUNDS]   (default 5)
//
// Prints one line per round and the median and worst of each column. Not a pass/fail test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "tests/support/app_user.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/http_call.h"
#include "tests/support/journal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x11.h"

using namespace vestrel;
using namespace vestrel::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAppBin = VESTREL_E2E_APP_BIN;
const std::string kBackendURL = VESTREL_E2E_BACKEND;
constexpr uint32_t kAccent = 0xE9A23B;      // the offline page's button
constexpr uint32_t kPageColour = 0x1F6F8B;  // the backend's page

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Сервис</title></head>"
    "<body style=\"margin:0;background:#1F6F8B;height:100vh\"></body></html>";

uint16_t backendPort() {
  return static_cast<uint16_t>(std::atoi(kBackendURL.c_str() + kBackendURL.rfind(':') + 1));
}

struct Backend {
  std::atomic<bool> healthy{false};
  std::mutex mu;
  std::optional<Clock::time_point> firstHealthy, pageAsked;

  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      const auto now = Clock::now();
      if (r.Target.Path == "/health") {
        const bool ok = healthy.load();
        if (ok) {
          std::lock_guard lock(mu);
          if (!firstHealthy) firstHealthy = now;
        }
        w.WriteHeader(ok ? 200 : 503);
        return;
      }
      if (r.Target.Path == "/") {
        {
          std::lock_guard lock(mu);
          if (!pageAsked) pageAsked = now;
        }
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        (void)w.Write(kPage);
        return;
      }
      w.WriteHeader(404);
    };
  }
  void Reset() {
    std::lock_guard lock(mu);
    healthy = false;
    firstHealthy.reset();
    pageAsked.reset();
  }
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Round {
  double probe = -1, page = -1, paint = -1;
};

std::optional<Round> runRound(Backend& backend, X11& x, X11& screen) {
  ScratchDir dir;
  MakeAppFolders(dir);
  Child app({kAppBin}, AppEnv(dir), dir / "app.out");
  auto window = x.WaitForWindow("Вестрел", Clock::now() + 30s);
  if (!window) {
    std::fprintf(stderr, "no window: %s\n", app.Describe().c_str());
    return std::nullopt;
  }
  // The offline page, once it has stopped changing.
  std::optional<std::pair<int, int>> button;
  bool settled = WaitUntil(Clock::now() + 30s, [&] {
    Frame a = screen.Capture(*window);
    if (CountColour(a, kAccent) < 2000) return false;
    std::this_thread::sleep_for(300ms);
    Frame b = screen.Capture(*window);
    if (Similarity(a, b) < 1.0) return false;
    button = CentreOfColour(b, kAccent);
    return button.has_value();
  });
  if (!settled) {
    std::fprintf(stderr, "no offline page: %s\n", app.Describe().c_str());
    return std::nullopt;
  }
  // Let the probes the first load asked for pass, so the press is not inside their gap.
  std::this_thread::sleep_for(1500ms);

  backend.healthy = true;
  const auto pressed = Clock::now();
  screen.Click(*window, button->first, button->second);
  std::optional<Clock::time_point> painted;
  WaitUntil(Clock::now() + 30s, [&] {
    if (CountColour(screen.Capture(*window), kPageColour) < 100000) return false;
    painted = Clock::now();
    return true;
  });
  Round r;
  {
    std::lock_guard lock(backend.mu);
    if (backend.firstHealthy) r.probe = ms(*backend.firstHealthy - pressed);
    if (backend.pageAsked) r.page = ms(*backend.pageAsked - pressed);
  }
  if (painted) r.paint = ms(*painted - pressed);
  x.RequestClose(*window);
  app.WaitExit(Clock::now() + 30s);
  app.Stop();
  return r;
}

void summary(const char* name, std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return d < 0; }), v.end());
  if (v.empty()) {
    std::printf("%-6s  no figures\n", name);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-6s  median %7.1f ms   worst %7.1f ms   (%zu rounds)\n", name, v[v.size() / 2],
              v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Backend backend;
  http::Server server(backend.Handler());
  auto port = server.Listen("127.0.0.1", backendPort());
  if (!port || !server.Start()) {
    std::fprintf(stderr, "cannot listen on %s\n", kBackendURL.c_str());
    return 1;
  }
  X11 x;
  X11 screen(/*ignoreErrors=*/true);
  if (!x.Connected() || !screen.Connected()) {
    std::fprintf(stderr, "no X display; run under tests/e2e/run-under-x.sh\n");
    return 1;
  }
  std::printf("retry press to Online, %d launches of the app\n", rounds);
  std::printf("round   probe ms   page ms   paint ms\n");
  std::vector<double> probe, page, paint;
  for (int i = 1; i <= rounds; ++i) {
    backend.Reset();
    auto r = runRound(backend, x, screen);
    if (!r) continue;
    std::printf("%5d   %8.1f  %8.1f   %8.1f\n", i, r->probe, r->page, r->paint);
    std::fflush(stdout);
    probe.push_back(r->probe);
    page.push_back(r->page);
    paint.push_back(r->paint);
  }
  summary("probe", probe);
  summary("page", page);
  summary("paint", paint);
  server.Shutdown(1s);
  return 0;
}
