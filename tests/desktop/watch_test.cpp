#include "apps/desktop/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/assets.h"
#include "apps/desktop/proxy.h"
#include "tests/support/recorder.h"
#include "tests/support/test_log.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Set before the first log line of the process, so the log can be read back.
const fs::path& kLogDir = testing::TestLogDir();

const std::string kURL = "http://backend.test/base";

// A watcher whose probe answers from a script and whose callbacks are counted, each
// noting whether the state had already changed when it ran.
struct Scripted {
  explicit Scripted(int downDebounce = 0, bool withOnReady = true) {
    w.URL = kURL;
    w.DownDebounce = downDebounce;
    w.Probe = [this](const std::string& url, std::chrono::milliseconds) {
      EXPECT_EQ(url, kURL);
      return verdict;
    };
    if (withOnReady) {
      w.OnReady = [this](const std::string& url) {
        EXPECT_EQ(url, kURL);
        EXPECT_TRUE(w.IsLoaded()) << "OnReady before the state turned Online";
        ++ready;
      };
    }
    w.OnBackendDown = [this](const std::string& url) {
      EXPECT_EQ(url, kURL);
      EXPECT_FALSE(w.IsLoaded()) << "OnBackendDown before the state turned Offline";
      ++down;
    };
  }
  bool Run(bool v) {
    verdict = v;
    return w.TryLoad();
  }

  BackendWatcher w;
  bool verdict = false;
  int ready = 0;
  int down = 0;
};

TEST(WatchTryLoad, FollowsTheStateTable) {
  const std::string transition = "STATE TRANSITION: Offline → Online (URL=" + kURL + ")";
  const std::vector<std::string> wentOnline = {transition, "calling OnReady(" + kURL + ")",
                                               "OnReady returned"};
  const std::vector<std::string> none;
  const bool t = true, f = false;
  struct Case {
    const char* name;
    int downDebounce;
    std::vector<bool> before;  // probes run first
    bool verdict;              // the probe under test
    int32_t wantState;
    int wantFails;
    int wantReady, wantDown;  // callbacks during the probe under test
    std::vector<std::string> wantLog;
    bool withOnReady = true;
  } cases[] = {
      {"offline, success", 0, {}, t, 1, 0, 1, 0, wentOnline},
      {"offline, success, no OnReady", 0, {}, t, 1, 0, 0, 0, {transition}, false},
      {"offline, failure", 0, {}, f, 0, 1, 0, 0, none},
      {"unreachable from the start", 0, {f, f, f, f}, f, 0, 5, 0, 0, none},
      {"online, success", 0, {t}, t, 1, 0, 0, 0, {"probe ok, already Online"}},
      {"online, two failures, success", 0, {t, f, f}, t, 1, 0, 0, 0, {"probe ok, already Online"}},
      {"online, second failure", 0, {t, f}, f, 1, 2, 0, 0, none},
      {"online, third failure", 0, {t, f, f}, f, 0, 3, 0, 1, none},
      {"offline again, fourth failure", 0, {t, f, f, f}, f, 0, 4, 0, 0, none},
      {"7 failures, success", 0, {f, f, f, f, f, f, f}, t, 1, 0, 1, 0, wentOnline},
      // After a long outage, the next one again needs the full threshold.
      {"7 failures, success, failure", 0, {f, f, f, f, f, f, f, t, f}, f, 1, 2, 0, 0, none},
      {"debounce 1, first failure", 1, {t}, f, 0, 1, 0, 1, none},
      {"debounce 0 means 3: second failure", 0, {t, f}, f, 1, 2, 0, 0, none},
      {"debounce -2 means 3: first failure", -2, {t}, f, 1, 1, 0, 0, none},
      {"debounce -2 means 3: third failure", -2, {t, f, f}, f, 0, 3, 0, 1, none},
      {"debounce 5, fourth failure", 5, {t, f, f, f}, f, 1, 4, 0, 0, none},
      {"debounce 5, fifth failure", 5, {t, f, f, f, f}, f, 0, 5, 0, 1, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s(c.downDebounce, c.withOnReady);
    for (bool v : c.before) s.Run(v);
    s.ready = s.down = 0;
    bool got = !c.verdict;
    auto log = testing::LoggedDuring([&] { got = s.Run(c.verdict); });
    EXPECT_EQ(got, c.verdict);
    EXPECT_EQ(s.w.State(), c.wantState);
    EXPECT_EQ(s.w.IsLoaded(), c.wantState == BackendWatcher::kOnline);
    EXPECT_EQ(s.w.consecutiveFail.load(), c.wantFails);
    EXPECT_EQ(s.ready, c.wantReady);
    EXPECT_EQ(s.down, c.wantDown);
    EXPECT_THAT(log, ElementsAreArray(c.wantLog));
  }
}

TEST(WatchTryLoad, HandsTheProbeItsLimit) {
  struct Case {
    std::chrono::milliseconds configured, want;
  } cases[] = {{0ms, 3s}, {1ms, 1ms}, {250ms, 250ms}, {7s, 7s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.count());
    std::vector<std::chrono::milliseconds> got;
    BackendWatcher w;
    w.URL = kURL;
    w.ProbeTimeout = c.configured;
    w.Probe = [&](const std::string&, std::chrono::milliseconds limit) {
      got.push_back(limit);
      return false;
    };
    w.TryLoad();
    EXPECT_THAT(got, ElementsAre(c.want));
  }
}

// TryLoad is only ever called from the watcher's thread in the app, but a transition must
// still run its callback once when several threads probe at once.
TEST(WatchTryLoad, OneCallbackPerTransitionAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<bool> verdict{false};
  std::atomic<int> ready{0}, down{0};
  BackendWatcher w;
  w.URL = kURL;
  // Every probe of a phase returns at the same moment, so the threads meet at the
  // counters and the state together.
  std::barrier probed(kThreads);
  w.Probe = [&](const std::string&, std::chrono::milliseconds) {
    probed.arrive_and_wait();
    return verdict.load();
  };
  w.OnReady = [&](const std::string&) { ++ready; };
  w.OnBackendDown = [&](const std::string&) { ++down; };
  // Every failing thread then sees the threshold passed, not just the later ones.
  w.DownDebounce = 1;

  // Phases of all threads probing at once: all succeed, then all fail. Between phases one thread
  // checks the counts and flips the verdict.
  int phase = 0;
  bool countsRight = true;
  std::barrier sync(kThreads, [&]() noexcept {
    const int rounds = phase / 2 + 1;
    const bool wasUp = phase % 2 == 0;
    countsRight = countsRight && ready == rounds && down == (wasUp ? rounds - 1 : rounds) &&
                  w.IsLoaded() == wasUp;
    verdict = !wasUp;
    ++phase;
  });
  verdict = true;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int p = 0; p < 2 * kRounds; ++p) {
          w.TryLoad();
          sync.arrive_and_wait();
        }
      });
    }
  }
  EXPECT_TRUE(countsRight);
  EXPECT_EQ(ready, kRounds);
  EXPECT_EQ(down, kRounds);

  // Successes and failures mixed at random: transitions alternate, so the callbacks
  // counted must agree with the state the watcher ends in.
  ready = down = 0;
  w.Probe = [](const std::string&, std::chrono::milliseconds) {
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng() % 3 == 0;
  };
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 500; ++n) w.TryLoad();
      });
    }
  }
  const bool endedUp = w.IsLoaded();
  EXPECT_EQ(ready - down, endedUp ? 1 : 0)
      << "ready " << ready << ", down " << down << ", up " << endedUp;
}

// A clock for Watch that never sleeps: a wait moves time forward to its deadline, or to the
// next scripted event when that comes first (the event then runs, as another thread would
// run it at that moment), and the probe moves it by how long the script says that probe
// takes. Everything is written to a trace in seconds since the start.
class FakeTime {
 public:
  WatchClock Clock() {
    return {
        .Now = [this] { return now_; },
        .SleepUntil =
            [this](WatchClock::TimePoint until, std::stop_token stop) {
              if (stop.stop_requested()) return false;
              trace.push_back("sleep until " + at(until));
              while (!events_.empty() && start_ + events_.front().first <= until) {
                auto [when, action] = std::move(events_.front());
                events_.erase(events_.begin());
                if (start_ + when > now_) now_ = start_ + when;
                action();
                if (stop.stop_requested()) return false;
              }
              if (until > now_) now_ = until;
              return true;
            },
    };
  }
  void Advance(std::chrono::milliseconds d) { now_ += d; }
  std::string Now() const { return at(now_); }
  // Runs action at that time since the start, during whichever wait spans it.
  void At(std::chrono::milliseconds when, std::function<void()> action) {
    events_.emplace_back(when, std::move(action));
  }

  std::vector<std::string> trace;

 private:
  std::string at(WatchClock::TimePoint t) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
      std::string frac = std::to_string(1000 + ms % 1000).substr(1);
      while (frac.back() == '0') frac.pop_back();
      s += "." + frac;
    }
    return s;
  }
  const WatchClock::TimePoint start_ = std::chrono::steady_clock::time_point{} + 1000h;
  WatchClock::TimePoint now_ = start_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> events_;
};

TEST(Watch, ProbesAtOnceThenOnTheTickerWithoutPilingUp) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::vector<std::chrono::milliseconds> probeTakes;  // the last probe stops the loop
    std::vector<std::string> want;
  } cases[] = {
      {"the first probe at once, OnReady before any tick",
       10s,
       {0s, 0s, 0s},
       {"probe at 0", "OnReady", "sleep until 10", "probe at 10", "sleep until 20", "probe at 20"}},
      {"the rhythm starts when the first probe is over",
       10s,
       {4s, 0s, 0s},
       {"probe at 0", "OnReady", "sleep until 14", "probe at 14", "sleep until 24", "probe at 24"}},
      // Ticks at 20, 30 and 40 fall inside the long probe: one probe follows at once, then
      // the grid again.
      {"a probe that outlasts the interval",
       10s,
       {0s, 35s, 0s, 0s},
       {"probe at 0", "OnReady", "sleep until 10", "probe at 10", "probe at 45", "sleep until 50",
        "probe at 50"}},
      {"a probe of exactly one interval",
       10s,
       {0s, 10s, 0s},
       {"probe at 0", "OnReady", "sleep until 10", "probe at 10", "probe at 20"}},
      {"interval zero means 10 s",
       0s,
       {0s, 0s},
       {"probe at 0", "OnReady", "sleep until 10", "probe at 10"}},
      {"a negative interval means 10 s",
       -1s,
       {0s, 0s},
       {"probe at 0", "OnReady", "sleep until 10", "probe at 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    std::stop_source stop;
    size_t probes = 0;
    BackendWatcher w;
    w.URL = kURL;
    w.Interval = c.interval;
    w.Probe = [&](const std::string&, std::chrono::milliseconds) {
      time.trace.push_back("probe at " + time.Now());
      time.Advance(c.probeTakes.at(probes));
      if (++probes == c.probeTakes.size()) stop.request_stop();
      return true;
    };
    w.OnReady = [&](const std::string&) { time.trace.push_back("OnReady"); };
    w.Watch(stop.get_token(), time.Clock());
    EXPECT_THAT(time.trace, ElementsAreArray(c.want));
  }
}

// Hints (a retry press, a network change, a wake from sleep, a failed forward) each ask
// for a probe between ticks. The 10 s grid stays; extra probes keep a second apart from
// the probe before them, and requests that come together make one probe.
TEST(Watch, RequestedProbesComeBetweenTicksAtMostOneASecond) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> requests;  // each made by "another thread"
    std::vector<std::chrono::milliseconds> probeTakes;
    bool requestMidProbe;  // a request a second into every probe that takes longer
    std::vector<std::string> want;
  } cases[] = {
      {"a request between ticks probes at once",
       {4000ms},
       {0s, 0s, 0s},
       false,
       {"probe at 0", "sleep until 10", "probe requested at 4", "probe at 4", "sleep until 10",
        "probe at 10"}},
      {"a request within a second of the last probe waits for the gap, not for the tick",
       {300ms},
       {0s, 0s, 0s},
       false,
       {"probe at 0", "sleep until 10", "probe requested at 0.3", "sleep until 1", "probe at 1",
        "sleep until 10", "probe at 10"}},
      {"a burst of requests makes one probe now and one at the end of the gap",
       {3000ms, 3200ms, 3400ms},
       {0s, 0s, 0s, 0s},
       false,
       {"probe at 0", "sleep until 10", "probe requested at 3", "probe at 3", "sleep until 10",
        "probe requested at 3.2", "sleep until 4", "probe requested at 3.4", "probe at 4",
        "sleep until 10", "probe at 10"}},
      {"a request while a probe runs is served once that probe is a second old",
       {},
       {0s, 2000ms, 0s, 0s},
       true,
       {"probe at 0", "sleep until 10", "probe at 10", "probe requested at 11", "probe at 12",
        "sleep until 20", "probe at 20"}},
      {"a request just before a tick probes at once, and the tick keeps its time",
       {9600ms},
       {0s, 0s, 0s},
       false,
       {"probe at 0", "sleep until 10", "probe requested at 9.6", "probe at 9.6", "sleep until 10",
        "probe at 10"}},
      {"the tick answers a request made inside the gap before it",
       {9600ms, 9700ms},
       {0s, 0s, 0s, 0s},
       false,
       {"probe at 0", "sleep until 10", "probe requested at 9.6", "probe at 9.6", "sleep until 10",
        "probe requested at 9.7", "sleep until 10", "probe at 10", "sleep until 20",
        "probe at 20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    std::stop_source stop;
    size_t probes = 0;
    BackendWatcher w;
    w.URL = kURL;
    w.Interval = 10s;
    for (auto at : c.requests) {
      time.At(at, [&time, &w] {
        time.trace.push_back("probe requested at " + time.Now());
        w.RequestProbe("test");
      });
    }
    w.Probe = [&](const std::string&, std::chrono::milliseconds) {
      time.trace.push_back("probe at " + time.Now());
      const auto takes = c.probeTakes.at(probes);
      if (c.requestMidProbe && takes > 1000ms) {
        time.Advance(1000ms);
        time.trace.push_back("probe requested at " + time.Now());
        w.RequestProbe("test");
        time.Advance(takes - 1000ms);
      } else {
        time.Advance(takes);
      }
      if (++probes == c.probeTakes.size()) stop.request_stop();
      return false;
    };
    w.Watch(stop.get_token(), time.Clock());
    EXPECT_THAT(time.trace, ElementsAreArray(c.want));
  }
}

// The offline page's retry is a navigation to "/" through the router; the backend came
// back a moment before. The watcher, on a scripted clock with a 10 s interval, must go
// Online at the press (or, right after a probe, a second after that probe), not at the
// next tick.
TEST(Watch, ARetryPressTakesItOnlineWithoutWaitingForTheTick) {
  struct Case {
    const char* name;
    std::chrono::milliseconds backBy, pressAt;
    const char* wantOnlineAt;
  } cases[] = {
      {"pressed between ticks", 3000ms, 3500ms, "3.5"},
      {"pressed right after the first probe", 200ms, 400ms, "1"},
      {"pressed right after a tick", 10050ms, 10100ms, "11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTime time;
    std::stop_source stop;
    BackendWatcher w;
    w.URL = kURL;
    w.Interval = 10s;
    bool healthy = false;
    w.Probe = [&](const std::string&, std::chrono::milliseconds) { return healthy; };
    std::string onlineAt;
    w.OnReady = [&](const std::string&) {
      onlineAt = time.Now();
      stop.request_stop();
    };
    auto router = NewBackendProxyHandler(
        *http::EmbeddedTree(embeddedAssets()).Sub("frontend/dist"), kURL,
        [&w] { return w.IsLoaded(); }, nullptr,
        [&w](std::string_view why) { w.RequestProbe(why); });
    ASSERT_TRUE(router);
    int pressStatus = 0;
    time.At(c.backBy, [&] { healthy = true; });
    time.At(c.pressAt, [&] {
      http::Request r;
      r.Target = *http::ParseRequestURI("/");
      r.Header.Set("Sec-Fetch-Mode", "navigate");
      r.Header.Set("Sec-Fetch-Dest", "document");
      testing::Recorder rec;
      (*router)(rec, r);
      pressStatus = rec.status;
    });
    time.At(60s, [&] { stop.request_stop(); });  // a bound, should the press be missed
    w.Watch(stop.get_token(), time.Clock());
    EXPECT_EQ(pressStatus, 200) << "the press itself still gets the offline page";
    EXPECT_EQ(onlineAt, c.wantOnlineAt);
  }
}

// The real clock and a real second thread: a request wakes a wait that would otherwise
// last an hour. Waits here are for events, never for time to pass.
TEST(Watch, ARequestWakesTheWaitOnTheSteadyClock) {
  std::atomic<int> probes{0};
  std::promise<void> first, second;
  BackendWatcher w;
  w.URL = kURL;
  w.Interval = 1h;
  w.Probe = [&](const std::string&, std::chrono::milliseconds) {
    const int n = ++probes;
    if (n == 1) first.set_value();
    if (n == 2) second.set_value();
    return n >= 2;
  };
  std::jthread loop([&](std::stop_token stop) { w.Watch(stop); });
  ASSERT_EQ(first.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(w.IsLoaded());
  const auto logged = testing::LoggedDuring([&] { w.RequestProbe("the network changed"); });
  EXPECT_THAT(logged, ::testing::Contains("probe requested: the network changed"));
  ASSERT_EQ(second.get_future().wait_for(30s), std::future_status::ready);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(w.IsLoaded());
}

// The steady clock, with its wait made observable so the stop surely comes while Watch
// is waiting for a tick a minute away.
TEST(Watch, StopWhileWaitingReturnsPromptly) {
  std::promise<void> waiting;
  std::once_flag waited;
  WatchClock steady = WatchClock::Steady();
  WatchClock clock{
      .Now = steady.Now,
      .SleepUntil =
          [&](WatchClock::TimePoint until, std::stop_token stop) {
            std::call_once(waited, [&] { waiting.set_value(); });
            return steady.SleepUntil(until, stop);
          },
  };
  std::atomic<int> probes{0};
  BackendWatcher w;
  w.URL = kURL;
  w.Interval = 60s;
  w.Probe = [&](const std::string&, std::chrono::milliseconds) {
    ++probes;
    return false;
  };
  std::promise<void> returned;
  std::jthread loop([&](std::stop_token stop) {
    w.Watch(stop, clock);
    returned.set_value();
  });
  ASSERT_EQ(waiting.get_future().wait_for(30s), std::future_status::ready);
  loop.request_stop();
  EXPECT_EQ(returned.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(probes, 1);
}

// The app's way: Watch on a std::jthread with the steady clock, ended by the thread's
// own stop. Waits here are for events, never for time to pass.
TEST(Watch, TicksAndStopsOnTheSteadyClock) {
  std::atomic<int> probes{0};
  std::promise<void> thirdProbe;
  BackendWatcher w;
  w.URL = kURL;
  w.Interval = 20ms;
  w.Probe = [&](const std::string&, std::chrono::milliseconds) {
    if (++probes == 3) thirdProbe.set_value();
    return true;
  };
  std::promise<void> returned;
  auto done = returned.get_future();
  {
    std::jthread loop([&](std::stop_token stop) {
      w.Watch(stop);
      returned.set_value();
    });
    ASSERT_EQ(thirdProbe.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(w.IsLoaded());
  }
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace vestrel::desktop
