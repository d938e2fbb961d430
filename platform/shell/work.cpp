#include "platform/shell/work.h"
#include "platform/shell/log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vestrel::shell {

struct WorkRunner::Core {
  struct Worker {
    std::thread Thread;
    bool Busy = false;  // running a job; guarded by Core::Mu
  };
  struct LaneState {
    size_t Limit = 1;
    std::deque<Task> Queue;
    std::condition_variable Arrived;  // one waiting thread is woken per job
    size_t Idle = 0;                  // threads waiting for work
    std::list<Worker> Workers;
  };

  std::mutex Mu;
  std::condition_variable JobDone;
  LaneState Lanes[2];
  size_t Running = 0;
  bool Stopping = false;

  LaneState& lane(Lane l) { return Lanes[l == Lane::Requests ? 0 : 1]; }

  static void loop(const std::shared_ptr<Core>& core, LaneState& lane, Worker& self) {
    std::unique_lock lock(core->Mu);
    for (;;) {
      ++lane.Idle;
      lane.Arrived.wait(lock, [&] { return core->Stopping || !lane.Queue.empty(); });
      --lane.Idle;
      if (core->Stopping) return;
      {
        Task job = std::move(lane.Queue.front());
        lane.Queue.pop_front();
        self.Busy = true;
        ++core->Running;
        lock.unlock();
        RunReporting(job, "background work");
      }  // what the job owns goes before the thread counts as free again
      lock.lock();
      self.Busy = false;
      --core->Running;
      if (core->Stopping) core->JobDone.notify_all();  // only Shutdown waits for it
    }
  }
};

WorkRunner::WorkRunner(WorkLimits limits) : core_(std::make_shared<Core>()) {
  core_->lane(Lane::Requests).Limit = limits.Requests > 0 ? limits.Requests : 1;
  core_->lane(Lane::Calls).Limit = limits.Calls > 0 ? limits.Calls : 1;
}

WorkRunner::~WorkRunner() {
  Shutdown(std::chrono::milliseconds(0));
}

bool WorkRunner::Post(Lane which, Task job) {
  std::optional<Task> refused;  // destroyed after the lock is released
  Core::LaneState* woken = nullptr;
  {
    std::lock_guard lock(core_->Mu);
    if (core_->Stopping) {
      refused.emplace(std::move(job));
      return false;
    }
    Core::LaneState& lane = core_->lane(which);
    lane.Queue.push_back(std::move(job));
    // A new thread only when every thread of the lane already has work waiting for it.
    if (lane.Queue.size() > lane.Idle && lane.Workers.size() < lane.Limit) {
      Core::Worker& worker = lane.Workers.emplace_back();
      try {
        worker.Thread = std::thread(&Core::loop, core_, std::ref(lane), std::ref(worker));
      } catch (const std::system_error& e) {
        lane.Workers.pop_back();
        Logf("no new thread for background work: %s", e.what());
        if (lane.Workers.empty()) {
          // No thread would ever run it.
          refused.emplace(std::move(lane.Queue.back()));
          lane.Queue.pop_back();
          return false;
        }
      }
    }
    woken = &lane;
  }
  // Outside the lock, so the woken thread does not wait for it at once.
  woken->Arrived.notify_one();
  return true;
}

size_t WorkRunner::Shutdown(std::chrono::milliseconds grace) {
  std::deque<Task> dropped;
  std::vector<std::thread> done, stuck;
  size_t stillRunning = 0;
  {
    std::unique_lock lock(core_->Mu);
    if (core_->Stopping) return core_->Running;  // shut down before: nothing left to wait for
    core_->Stopping = true;
    for (auto& lane : core_->Lanes) {
      for (auto& job : lane.Queue) dropped.push_back(std::move(job));
      lane.Queue.clear();
    }
    for (auto& lane : core_->Lanes) lane.Arrived.notify_all();
    core_->JobDone.wait_for(lock, grace, [&] { return core_->Running == 0; });
    stillRunning = core_->Running;
    for (auto& lane : core_->Lanes) {
      for (auto& worker : lane.Workers) {
        // Busy also covers a runner shut down from one of its own jobs.
        (worker.Busy ? stuck : done).push_back(std::move(worker.Thread));
      }
    }
  }
  dropped.clear();
  for (auto& t : done) t.join();
  // Each keeps the core alive for as long as it runs.
  for (auto& t : stuck) t.detach();
  if (stillRunning > 0) {
    Logf("%zu background job(s) still running at shutdown; left to end with the process",
         stillRunning);
  }
  return stillRunning;
}

}  // namespace vestrel::shell
