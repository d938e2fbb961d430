#pragma once
// The availability watcher: a debounced Offline/Online view of the backend, kept by
// probing it at once and then at a fixed interval. One good probe is enough to go Online;
// going Offline takes several failed probes in a row, so a lost probe or a short outage
// does not send the user to the offline page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace vestrel::desktop {

// Time as Watch sees it. The steady clock in the app; tests drive the loop with their own
// so that it runs without sleeping.
struct WatchClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> Now;
  // Blocks until `until` has come or stop is requested; false when stopped.
  std::function<bool(TimePoint until, std::stop_token stop)> SleepUntil;

  static WatchClock Steady();
};

// Configuration is set before Watch starts and not changed afterwards. The state may be
// read from any thread at any time without a lock.
struct BackendWatcher {
  using ProbeFunc = std::function<bool(const std::string& url, std::chrono::milliseconds limit)>;
  using Callback = std::function<void(const std::string& url)>;

  static constexpr int32_t kOffline = 0;
  static constexpr int32_t kOnline = 1;

  std::string URL;  // backend base URL, handed to the probe and to both callbacks
  std::chrono::milliseconds ProbeTimeout{0};  // zero: 3 s
  std::chrono::milliseconds Interval{0};      // between probe starts; zero (or below): 10 s
  int DownDebounce = 0;  // failures in a row that take Online to Offline; 0 or below: 3
  ProbeFunc Probe;       // empty: ProbeBackendHealth
  // Run on the watcher's thread, inside TryLoad, once per transition; no probe starts
  // while one runs. They must not throw: the watcher's thread would end with them.
  Callback OnReady;        // Offline to Online
  Callback OnBackendDown;  // Online to Offline

  // Written only by TryLoad, and only through atomic operations, so that a transition is
  // taken (and its callback run) once even if TryLoad runs on several threads at once.
  std::atomic<int32_t> state{kOffline};
  std::atomic<int32_t> consecutiveFail{0};  // failed probes since the last good one

  bool IsLoaded() const { return state.load() == kOnline; }
  int32_t State() const { return state.load(); }

  // One probe, then the state change and callback it leads to. Returns this probe's
  // verdict, not the state.
  bool TryLoad();

  // Asks Watch for a probe now rather than at the next tick, because something suggests
  // the answer may have changed (why names it in the log): the user asked to retry, the
  // network changed, the computer woke up, a forwarded request found no backend. Any
  // thread may call it; it never blocks. Requests that come close together make one
  // probe, and such extra probes start at least kExtraProbeGap after the previous probe
  // of any kind, so a burst of hints cannot flood the backend; a request inside that gap
  // waits for its end instead of being dropped.
  void RequestProbe(std::string_view why);
  static constexpr std::chrono::milliseconds kExtraProbeGap{1000};

  // Probes at once, then every Interval until stop is requested; meant for a thread of
  // its own (a std::jthread's token works; a default token means run forever). A stop
  // does not cut a running probe short: Watch returns once it is over.
  void Watch(std::stop_token stop);
  void Watch(std::stop_token stop, const WatchClock& clock);

 private:
  // Waits until `until`, a stop, or (unless one is already planned for) a probe request.
  void sleepUnlessWanted(const WatchClock& clock, WatchClock::TimePoint until, bool wantedAlready,
                         const std::stop_token& stop);

  std::atomic<bool> probeWanted_{false};
  std::mutex wakeMu_;
  std::stop_source* sleeping_ = nullptr;  // the wait in progress, under wakeMu_
};

}  // namespace vestrel::desktop
