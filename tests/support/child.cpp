/*
 * Spawns a program, gathers its piped output in one buffer and keeps its end as one stored wait
 * status. ReadLine and ReadAll both draw on buffered_, which readMore fills, so a test can take
 * lines first and the rest later. Signal, WaitExit, Kill, Stop and Describe ask Running first; it
 * reaps an ended program and stores the status, so no signal goes to a pid that has already been
 * given up. Nothing locks this state.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace vestrel::testing {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outputFile) {
  if (argv.empty()) return;
  // Everything the child needs is built here, before it exists.
  std::vector<std::string> vars;
  // Names are compared whole, so a change to HOME leaves HOMEDIR alone. A bare NAME drops the
  // inherited entry here and adds nothing below.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    bool changed = std::any_of(env.begin(), env.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, x.find('=')) == name;
    });
    if (!changed) vars.emplace_back(v);
  }
  for (const auto& x : env)
    if (x.find('=') != std::string::npos) vars.push_back(x);
  // envp and argp point into the strings of vars and args, which must not change again before the
  // spawn.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec: no other program this test process starts may hold the pipe open.
  if (outputFile.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (outputFile.empty()) {
    // dup2 clears close-on-exec on the copy: standard output stays open in the program while the
    // original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  // Failure comes back as an error number and leaves pid_ unspecified, so -1 marks the program as
  // not started.
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The program has its own copy of the write end. While this one stayed open, reads would not
  // reach end of stream.
  if (outputFile.empty()) {
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
  }
}

Child::~Child() {
  // Comes before closing the pipe, or a program still printing could die of SIGPIPE first.
  Stop();
  if (out_ >= 0) ::close(out_);
}

bool Child::readMore(Clock::time_point deadline) {
  if (out_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    // Waits in slices of at most 100 ms; a timeout or an interrupted poll goes back to the
    // deadline check.
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // A last line without a newline is not returned; it stays in buffered_ for ReadAll.
    if (!readMore(deadline)) return std::nullopt;
  }
}

std::string Child::ReadAll(std::chrono::milliseconds wait,
                           const std::function<void(const std::string&)>& onData) {
  const auto deadline = Clock::now() + wait;
  if (onData && !buffered_.empty()) onData(buffered_);
  while (readMore(deadline)) {
    if (onData) onData(buffered_);
  }
  return std::exchange(buffered_, {});
}

bool Child::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

void Child::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

std::optional<int> Child::WaitExit(Clock::time_point deadline) {
  for (;;) {
    if (!Running()) return status_;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

int Child::Kill(int sig, std::chrono::milliseconds wait) {
  if (pid_ <= 0) return -1;
  if (!Running()) return *status_;
  ::kill(pid_, sig);
  if (WaitExit(Clock::now() + wait)) return *status_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  // Still -1 although status_ now holds the real end, which Describe can report.
  return -1;
}

std::optional<int> Child::Stop() {
  if (Running()) Kill(SIGTERM);
  return status_;
}

std::string Child::Describe() {
  if (pid_ <= 0) return "never started";
  if (Running()) return "running";
  if (WIFEXITED(*status_)) return "exited with status " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_)) return "killed by signal " + std::to_string(WTERMSIG(*status_));
  return "ended with wait status " + std::to_string(*status_);
}

int Child::Code(std::optional<int> status) {
  // -1 is Kill's answer for a late end, not a wait status. Otherwise exit status 3 gives 3, and
  // SIGTERM, signal 15, gives 143.
  if (!status || *status == -1) return -1;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return -1;
}

std::string SelfExe() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

}  // namespace vestrel::testing
