#pragma once
// One real window per test: the shell's options to fill in, a driver thread that acts and
// checks while the window runs, and the end of both. What the page reports goes into a
// journal the driver waits on. A step that did not happen ends the driver (and with it the
// window) and fails that test alone, by name; the next TEST_F gets a window of its own.
//
//   class Zoom : public WindowTest {};
//   TEST_F(Zoom, CtrlWheelZoomsInSteps) {
//     Window().AssetHandler = ...;
//     Drive([&](shell::Context ctx) {
//       auto loaded = Await("loaded", "the page never loaded");
//       if (!loaded) return;
//       ...
//     });
//   }

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/shell.h"
#include "tests/support/journal.h"
#include "tests/support/ports.h"
#include "tests/support/tls_identity.h"

namespace vestrel::testing {

class WindowTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  // The window's options; the fixture adds only its own OnStartup around any set here.
  shell::Options& Window() { return options_; }
  Journal& Reports() { return journal_; }
  // How long the whole test may take before the window is closed and the test failed.
  void Limit(std::chrono::seconds limit) { limit_ = limit; }
  Clock::time_point Deadline() const { return deadline_; }

  // Runs the window; driver starts on a thread of its own once the window exists (with the
  // shell context) and the window closes when it returns. Failures are reported here, on
  // the test's thread, after the window has gone.
  void Drive(std::function<void(shell::Context)> driver) {
    deadline_ = Clock::now() + limit_;
    // Our origin on a port chosen now (unless the test chose one), so that window tests run
    // side by side and leave the user's own port to the tests of the app.
    if (options_.OriginPort == 0) options_.OriginPort = UnusedPort();
    if (!options_.OriginIdentity) options_.OriginIdentity = SharedTlsIdentity();
    auto userStartup = std::move(options_.OnStartup);
    options_.OnStartup = [this, userStartup](shell::Context ctx) {
      if (userStartup) userStartup(ctx);
      std::lock_guard lock(mu_);
      ctx_ = std::move(ctx);
      cv_.notify_all();
    };
    std::thread thread([this, &driver] {
      shell::Context ctx;
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, deadline_, [this] { return ctx_ || ended_; });
        ctx = ctx_;
        if (!ctx && !ended_) journal_.Fail("the window never started");
      }
      if (ctx) driver(ctx);
      std::lock_guard lock(mu_);
      closeLocked();
    });
    // The window also closes when the test's time is up.
    std::thread watchdog([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline_, [this] { return ended_; })) {
        journal_.Fail("the test's time ran out with the window still open");
        closeLocked();
      }
    });
    auto ran = shell::Run(std::move(options_));
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
    thread.join();
    watchdog.join();
    ASSERT_TRUE(ran) << ran.error().Message();
    for (const auto& f : journal_.Failures()) ADD_FAILURE() << f;
  }

  // The page's report of key, or nothing after recording what did not happen.
  std::optional<nlohmann::json> Await(const std::string& key, const std::string& missing) {
    auto got = journal_.Wait(key, deadline_);
    if (!got) journal_.Fail(missing);
    return got;
  }
  // Records a failed step; the driver returns after it.
  void Fail(std::string why) { journal_.Fail(std::move(why)); }

  // Drive, for steps that return what went wrong (nothing: every step happened).
  void DriveSteps(std::function<std::optional<std::string>(shell::Context)> steps) {
    Drive([this, &steps](shell::Context ctx) {
      if (auto bad = steps(std::move(ctx))) Fail(std::move(*bad));
    });
  }

  // What the window's pages asked of the asset handler, in the order it came, for tests
  // whose handler notes each request (Asked(r)). What must not come is shown by what came
  // after it: the page's last request, awaited, with the other nowhere before it.
  struct PageRequest {
    std::string Method, URI;
    bool Foreign = false;  // marked by the shell as another origin's doing
    // "METHOD URI", with " (foreign)" when marked.
    std::string Line() const { return Method + " " + URI + (Foreign ? " (foreign)" : ""); }
  };
  void Asked(const http::Request& r) {
    std::lock_guard lock(askedMu_);
    asked_.push_back({r.Method, r.RequestURI, r.Header.Has(shell::kForeignInitiatorHeader)});
    askedCv_.notify_all();
  }
  std::vector<PageRequest> Asked() {
    std::lock_guard lock(askedMu_);
    return asked_;
  }
  // How often uri (path and query) was asked for.
  int TimesAsked(const std::string& uri) {
    std::lock_guard lock(askedMu_);
    return timesAskedLocked(uri);
  }
  // Whether uri was asked for at least times times before the deadline; records missing
  // when not.
  bool AwaitAsked(const std::string& uri, int times, const std::string& missing) {
    std::unique_lock lock(askedMu_);
    bool came =
        askedCv_.wait_until(lock, deadline_, [&] { return timesAskedLocked(uri) >= times; });
    lock.unlock();
    if (!came) journal_.Fail(missing);
    return came;
  }

  // Waits for the window to close by itself (the user closed it, the app quit), so that the
  // driver returns after Run; false, with missing recorded, when it stayed open.
  bool AwaitClosed(const std::string& missing) {
    std::unique_lock lock(mu_);
    bool closed = cv_.wait_until(lock, deadline_, [this] { return ended_; });
    lock.unlock();
    if (!closed) journal_.Fail(missing);
    return closed;
  }

 private:
  // SIGTERM is what ends Run from any thread: once, and never after Run has returned, when
  // it would end the test's process.
  void closeLocked() {
    if (ended_ || closed_) return;
    closed_ = true;
    ::kill(::getpid(), SIGTERM);
  }

  shell::Options options_;
  Journal journal_;
  std::chrono::seconds limit_{90};
  Clock::time_point deadline_{};
  std::mutex mu_;
  std::condition_variable cv_;
  shell::Context ctx_;
  bool ended_ = false;  // Run has returned
  bool closed_ = false;

  int timesAskedLocked(const std::string& uri) const {
    int n = 0;
    for (const auto& a : asked_) n += a.URI == uri;
    return n;
  }
  std::mutex askedMu_;
  std::condition_variable askedCv_;
  std::vector<PageRequest> asked_;
};

}  // namespace vestrel::testing
