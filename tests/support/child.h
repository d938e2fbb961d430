#pragma once
// A program a test runs: this process's environment with the test's changes, its output
// on a pipe the test reads or appended to a file, every wait bounded, and whatever still
// runs when the object goes stopped (SIGTERM, then SIGKILL).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vestrel::testing {

using Clock = std::chrono::steady_clock;

class Child {
 public:
  // argv[0] is the program's path. env: "NAME=value" replaces NAME, a bare "NAME" removes
  // it. outputFile empty: standard output on a pipe for ReadLine/ReadAll, standard error
  // shared with the test; otherwise both appended to that file. Standard input is
  // /dev/null.
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                 const std::string& outputFile = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // The next line of output without its newline; nothing at end of stream or past the wait.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait);
  // Everything up to end of stream or the end of the wait. onData sees all read so far
  // after each read (a test may signal the program on what it printed).
  std::string ReadAll(std::chrono::milliseconds wait,
                      const std::function<void(const std::string&)>& onData = {});

  bool Running();
  // Sends sig without waiting (nothing once the program has ended).
  void Signal(int sig);
  // The raw wait status once the program has ended, or nothing at the deadline.
  std::optional<int> WaitExit(Clock::time_point deadline);
  // Sends sig and waits up to wait for the end: the raw wait status, or -1 when it did not
  // end in time (it is then killed and reaped).
  int Kill(int sig, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Stops the program if it still runs (SIGTERM, SIGKILL after ten seconds); its wait
  // status.
  std::optional<int> Stop();
  // "running", "exited with status N" or "killed by signal N".
  std::string Describe();

  // A raw wait status as one number: the exit code, 128 + the signal, or -1 for none.
  static int Code(std::optional<int> status);

 private:
  bool readMore(Clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string buffered_;
};

// The path of the running test binary, for tests that run a mode of themselves.
std::string SelfExe();

}  // namespace vestrel::testing
