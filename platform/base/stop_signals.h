#pragma once
// SIGINT and SIGTERM taken synchronously by a program's main thread: blocked when this is
// made, which must happen before any thread starts so that every thread inherits the mask
// and none of them is picked to run a default handler that ends the process mid-answer.

#include <pthread.h>
#include <signal.h>

namespace vestrel {

class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Until one of them arrives; returns which.
  int Wait() const {
    int sig = 0;
    sigwait(&set_, &sig);
    return sig;
  }

 private:
  sigset_t set_;
};

}  // namespace vestrel
