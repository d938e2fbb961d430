#include "platform/shell/work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vestrel::shell {
namespace {

using std::chrono::milliseconds;

// Holds jobs until opened; jobs say when they have started.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};

  Task blocking(std::atomic<int>* finished = nullptr) {
    return [this, finished, opened = opened] {
      ++started;
      opened.wait();
      if (finished) ++*finished;
    };
  }
  void waitStarted(int n) {
    while (started.load() < n) std::this_thread::yield();
  }
};

void runAndWait(WorkRunner& work, Lane lane) {
  std::promise<void> ran;
  auto done = ran.get_future();
  ASSERT_TRUE(work.Post(lane, [&ran] { ran.set_value(); }));
  done.wait();
}

// An event stream never ends; calls from the page and further requests must still run.
TEST(WorkRunner, ABlockedJobHoldsUpNoOtherWork) {
  Gate gate;
  WorkRunner work(WorkLimits{.Requests = 2, .Calls = 1});
  ASSERT_TRUE(work.Post(Lane::Requests, gate.blocking()));
  gate.waitStarted(1);
  runAndWait(work, Lane::Calls);
  runAndWait(work, Lane::Requests);

  // A full request lane still leaves the calls their own threads.
  ASSERT_TRUE(work.Post(Lane::Requests, gate.blocking()));
  gate.waitStarted(2);
  runAndWait(work, Lane::Calls);
  gate.open.set_value();
  EXPECT_EQ(work.Shutdown(milliseconds(60'000)), 0u);
}

TEST(WorkRunner, ALaneNeverRunsMoreThanItsLimit) {
  Gate gate;
  std::atomic<int> now{0}, peak{0}, finished{0};
  WorkRunner work(WorkLimits{.Requests = 2, .Calls = 1});
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(work.Post(Lane::Requests, [&, opened = gate.opened] {
      int n = ++now;
      for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
      }
      ++gate.started;
      opened.wait();
      --now;
      ++finished;
    }));
  }
  gate.waitStarted(2);
  gate.open.set_value();
  gate.waitStarted(6);
  EXPECT_EQ(work.Shutdown(milliseconds(60'000)), 0u);
  EXPECT_EQ(finished.load(), 6);
  EXPECT_LE(peak.load(), 2);
}

TEST(WorkRunner, AJobThatThrowsLeavesItsThreadWorking) {
  WorkRunner work(WorkLimits{.Requests = 1, .Calls = 1});
  ASSERT_TRUE(work.Post(Lane::Calls, [] { throw std::runtime_error("broken binding"); }));
  runAndWait(work, Lane::Calls);
}

// Shutdown waits for what runs, drops what waits (on the caller's thread, where the UI's
// objects it owns may be released) and takes nothing new.
TEST(WorkRunner, ShutdownWaitsForRunningWorkAndDropsQueuedWork) {
  Gate gate;
  std::atomic<int> finished{0};
  std::atomic<bool> queuedRan{false};
  std::thread::id droppedOn;
  struct Witness {
    std::thread::id* on;
    ~Witness() {
      if (on) *on = std::this_thread::get_id();
    }
  };
  WorkRunner work(WorkLimits{.Requests = 1, .Calls = 1});
  ASSERT_TRUE(work.Post(Lane::Requests, gate.blocking(&finished)));
  gate.waitStarted(1);
  auto witness = std::make_unique<Witness>(Witness{&droppedOn});
  ASSERT_TRUE(
      work.Post(Lane::Requests, [&queuedRan, w = std::move(witness)] { queuedRan = true; }));

  std::thread::id shutdownOn;
  std::atomic<int> finishedAtReturn{-1};
  size_t left = 99;
  std::thread stopper([&] {
    shutdownOn = std::this_thread::get_id();
    left = work.Shutdown(milliseconds(60'000));
    finishedAtReturn = finished.load();
  });
  // Once Post refuses, Shutdown has begun; only then may the running job end.
  while (work.Post(Lane::Calls, [] {})) std::this_thread::yield();
  gate.open.set_value();
  stopper.join();

  EXPECT_EQ(left, 0u);
  EXPECT_EQ(finishedAtReturn.load(), 1) << "Shutdown returned before the running job ended";
  EXPECT_FALSE(queuedRan);
  EXPECT_EQ(droppedOn, shutdownOn);

  bool ran = false;
  EXPECT_FALSE(work.Post(Lane::Calls, [&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A request waiting on a server that sends nothing must not keep the app from quitting;
// it finishes later without the runner.
TEST(WorkRunner, WorkPastTheGraceOutlivesTheRunner) {
  Gate gate;
  std::promise<void> ended;
  auto endedFuture = ended.get_future();
  auto work = std::make_unique<WorkRunner>(WorkLimits{.Requests = 1, .Calls = 1});
  ASSERT_TRUE(work->Post(Lane::Requests, [&ended, opened = gate.opened, &gate] {
    ++gate.started;
    opened.wait();
    ended.set_value();
  }));
  gate.waitStarted(1);
  EXPECT_EQ(work->Shutdown(milliseconds(0)), 1u);
  work.reset();
  gate.open.set_value();
  endedFuture.wait();
}

}  // namespace
}  // namespace vestrel::shell
