#include "apps/desktop/watch.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "apps/desktop/debug_log.h"
#include "apps/desktop/probe.h"

namespace vestrel::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultProbeTimeout = 3s;
constexpr std::chrono::milliseconds kDefaultInterval = 10s;
constexpr int kDefaultDownDebounce = 3;

// Ticks on the grid start + k * period. Ticks that come while the owner is busy collapse
// into one, delivered at once; the next one after it is back on the grid. So a probe that
// outlasts the interval is followed by at most one probe straight away.
class Ticker {
 public:
  Ticker(const WatchClock& clock, std::chrono::milliseconds period)
      : clock_(clock), period_(period), start_(clock.Now()) {}

  // True on a tick, false once stop is requested.
  bool Wait(std::stop_token stop) {
    for (;;) {
      if (stop.stop_requested()) return false;
      const int64_t due = (clock_.Now() - start_) / period_;
      if (due > taken_) {
        taken_ = due;
        return true;
      }
      if (!clock_.SleepUntil(start_ + (taken_ + 1) * period_, stop)) return false;
    }
  }

 private:
  const WatchClock& clock_;
  const std::chrono::milliseconds period_;
  const WatchClock::TimePoint start_;
  int64_t taken_ = 0;  // the grid tick last delivered; 0 is the start itself
};

}  // namespace

WatchClock WatchClock::Steady() {
  return WatchClock{
      .Now = [] { return std::chrono::steady_clock::now(); },
      .SleepUntil =
          [](TimePoint until, std::stop_token stop) {
            // Nothing ever notifies this variable: only the deadline or the stop wakes it.
            std::mutex mu;
            std::condition_variable_any cv;
            std::unique_lock lock(mu);
            cv.wait_until(lock, stop, until, [] { return false; });
            return !stop.stop_requested();
          },
  };
}

bool BackendWatcher::TryLoad() {
  const auto limit = ProbeTimeout == 0ms ? kDefaultProbeTimeout : ProbeTimeout;
  const bool ok = Probe ? Probe(URL, limit) : ProbeBackendHealth(URL, limit);

  if (!ok) {
    // Failures are recorded by the probe's own log line; the watcher adds none.
    const int32_t n = consecutiveFail.fetch_add(1) + 1;
    const int threshold = DownDebounce > 0 ? DownDebounce : kDefaultDownDebounce;
    if (n < threshold) return false;
    // Every failure past the threshold tries again; only the first finds Online.
    int32_t expected = kOnline;
    if (!state.compare_exchange_strong(expected, kOffline)) return false;
    if (OnBackendDown) OnBackendDown(URL);
    return false;
  }

  consecutiveFail.store(0);
  int32_t expected = kOffline;
  if (!state.compare_exchange_strong(expected, kOnline)) {
    debugLog("probe ok, already Online");
    return true;
  }
  debugLog("STATE TRANSITION: Offline → Online (URL={})", URL);
  if (OnReady) {
    debugLog("calling OnReady({})", URL);
    OnReady(URL);
    debugLog("OnReady returned");
  }
  return true;
}

void BackendWatcher::Watch(std::stop_token stop) {
  Watch(std::move(stop), WatchClock::Steady());
}

void BackendWatcher::Watch(std::stop_token stop, const WatchClock& clock) {
  TryLoad();
  // The rhythm starts when the first probe is over, not when it began.
  Ticker ticker(clock, Interval > 0ms ? Interval : kDefaultInterval);
  while (ticker.Wait(stop)) TryLoad();
}

}  // namespace vestrel::desktop
