#pragma once
// The one way the shell runs work off the UI thread: requests of the page, calls from the
// page, downloads and the startup hook. Each lane has threads of its own, started as work
// arrives and at most its limit of them, so work that may never end in one lane (an event
// stream) cannot hold up the other (a call from the page), and a burst of requests waits
// for a free thread instead of starting a thread each.

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/shell/task.h"

namespace vestrel::shell {

enum class Lane {
  Requests,  // the asset handler: page requests and downloads; some never end
  Calls,     // calls from the page and the startup hook; expected to return
};

struct WorkLimits {
  size_t Requests = 32;
  size_t Calls = 4;
};

class WorkRunner {
 public:
  explicit WorkRunner(WorkLimits limits = {});
  // Shuts down without waiting for running work, if Shutdown was not called.
  ~WorkRunner();
  WorkRunner(const WorkRunner&) = delete;
  WorkRunner& operator=(const WorkRunner&) = delete;

  // Callable from any thread. The job runs on a thread of its lane once one is free; an
  // exception it throws is reported on standard error. False once shutting down: the job is
  // then destroyed here, unrun.
  bool Post(Lane lane, Task job);

  // Stops taking work, destroys the jobs that have not started (on the calling thread),
  // waits up to grace for the running ones and joins every thread that is done. Returns
  // how many jobs still run after that: a request blocked on a server that sends nothing
  // must not keep the app from quitting, so those are left to end with the process.
  size_t Shutdown(std::chrono::milliseconds grace);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vestrel::shell
