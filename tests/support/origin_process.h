#pragma once
// vestrel-origin as a child process that has said where it listens, with its diagnostic
// log in a folder of its own.

#include <sys/wait.h>

#include <signal.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"

namespace vestrel::testing {

// "listening on http://127.0.0.1:PORT" -> PORT, or 0.
inline uint16_t PortFromBanner(const std::string& line) {
  size_t colon = line.rfind(':');
  if (line.rfind("listening on http://127.0.0.1:", 0) != 0 || colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::strtoul(line.c_str() + colon + 1, nullptr, 10));
}

class OriginProcess {
 public:
  OriginProcess(const std::string& bin, std::vector<std::string> args)
      : child_(withBinary(bin, std::move(args)), {"TMPDIR=" + logDir_.Path().string()}) {
    if (auto line = child_.ReadLine(std::chrono::seconds(20))) port_ = PortFromBanner(*line);
  }
  ~OriginProcess() { child_.Kill(SIGKILL); }

  uint16_t Port() const { return port_; }  // 0: it did not start
  pid_t Pid() const { return child_.Pid(); }
  // The exit status after SIGTERM: 0 for a clean stop.
  int Stop() {
    int status = child_.Kill(SIGTERM);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static std::vector<std::string> withBinary(const std::string& bin,
                                             std::vector<std::string> args) {
    args.insert(args.begin(), bin);
    return args;
  }
  ScratchDir logDir_{"origin-log"};
  Child child_;
  uint16_t port_ = 0;
};

}  // namespace vestrel::testing
