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

void BackendWatcher::RequestProbe(std::string_view why) {
  debugLog("probe requested: {}", why);
  // Already wanted: the loop has planned for it, or sees it before it waits.
  if (probeWanted_.exchange(true)) return;
  std::lock_guard lock(wakeMu_);
  if (sleeping_) sleeping_->request_stop();
}

void BackendWatcher::sleepUnlessWanted(const WatchClock& clock, WatchClock::TimePoint until,
                                       bool wantedAlready, const std::stop_token& stop) {
  std::stop_source wake;
  {
    std::lock_guard lock(wakeMu_);
    sleeping_ = &wake;
  }
  // A request made before the wait was registered is seen by the caller's own check or
  // by this one; one made after it stops the wait. One the caller already planned for
  // (until is its time) needs no wake-up.
  if (!wantedAlready && probeWanted_.load()) wake.request_stop();
  {
    std::stop_callback forward(stop, [&wake] { wake.request_stop(); });
    (void)clock.SleepUntil(until, wake.get_token());
  }
  std::lock_guard lock(wakeMu_);
  sleeping_ = nullptr;
}

void BackendWatcher::Watch(std::stop_token stop, const WatchClock& clock) {
  WatchClock::TimePoint lastProbe = clock.Now();
  TryLoad();
  // Scheduled probes keep a grid: start + k * period, where the rhythm starts when the
  // first probe is over, not when it began. Ticks that come while a probe runs collapse
  // into one, delivered at once; the next one after it is back on the grid. So a probe
  // that outlasts the interval is followed by at most one probe straight away. Extra
  // probes (RequestProbe) come between ticks and do not move the grid.
  const std::chrono::milliseconds period = Interval > 0ms ? Interval : kDefaultInterval;
  const WatchClock::TimePoint start = clock.Now();
  int64_t taken = 0;  // the grid tick last delivered; 0 is the start itself
  for (;;) {
    if (stop.stop_requested()) return;
    const WatchClock::TimePoint now = clock.Now();
    const int64_t due = (now - start) / period;
    if (due > taken) {
      taken = due;
      probeWanted_.store(false);  // this probe answers any request made before it
      lastProbe = now;
      TryLoad();
      continue;
    }
    WatchClock::TimePoint until = start + (taken + 1) * period;
    const bool wanted = probeWanted_.load();
    if (wanted) {
      const WatchClock::TimePoint allowed = lastProbe + kExtraProbeGap;
      if (now >= allowed) {
        probeWanted_.store(false);
        lastProbe = now;
        TryLoad();
        continue;
      }
      if (allowed < until) until = allowed;
    }
    sleepUnlessWanted(clock, until, wanted, stop);
  }
}

}  // namespace vestrel::desktop
