#include "platform/shell/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/fd.h"

extern char** environ;

namespace vestrel::shell {
namespace {

using Clock = std::chrono::steady_clock;

// The first line of what bubblewrap said, or its exit status when it said nothing.
std::string describeFailure(const std::string& said, int status) {
  std::string line = said.substr(0, said.find('\n'));
  if (!line.empty()) return line;
  if (WIFSIGNALED(status))
    return "bubblewrap was killed by signal " + std::to_string(WTERMSIG(status));
  return "bubblewrap ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Result<void> ProbeSandbox(const SandboxTools& tools, std::chrono::milliseconds wait) {
  if (const char* off = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); off && *off)
    return Fail("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set");
  for (const std::string* tool : {&tools.Bubblewrap, &tools.DBusProxy}) {
    if (::access(tool->c_str(), X_OK) != 0)
      return Fail(*tool + " cannot be run: " + std::strerror(errno));
  }

  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  Fd readEnd(err[0]), writeEnd(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  // What the engine unshares for a page's process (and a user namespace where bubblewrap
  // is not privileged), with a new /proc, as the engine's own container check runs it.
  const char* argv[] = {tools.Bubblewrap.c_str(),
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "--unshare-all",
                        "--die-with-parent",
                        "true",
                        nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (spawned != 0) return Fail(tools.Bubblewrap + ": " + std::strerror(spawned));

  std::string said;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{readEnd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[512];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output: bubblewrap and its child are done with it
    if (said.size() < 4096) said.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Fail(std::string("waitpid: ") + std::strerror(errno));
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return Fail("bubblewrap did not finish within " + std::to_string(wait.count()) + " ms");
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return Fail(describeFailure(said, status));
}

std::vector<SandboxPath> SandboxPaths(const EnvLookup& env) {
  auto get = [&](const char* name) -> std::string {
    const char* v = env(name);
    return v ? v : "";
  };
  std::vector<SandboxPath> paths;
  auto addIfThere = [&](const std::string& path, bool readOnly) {
    struct stat st {};
    if (!path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0)
      paths.push_back({path, readOnly});
  };
  // Where PipeWire's clients look for its socket: PIPEWIRE_REMOTE names it (a path, or a
  // name in the runtime folder), PIPEWIRE_RUNTIME_DIR overrides XDG_RUNTIME_DIR.
  std::string dir = get("PIPEWIRE_RUNTIME_DIR");
  if (dir.empty()) dir = get("XDG_RUNTIME_DIR");
  std::string remote = get("PIPEWIRE_REMOTE");
  if (remote.empty()) remote = "pipewire-0";
  // A socket is connected to by writing to it.
  if (remote.front() == '/') {
    addIfThere(remote, false);
  } else if (!dir.empty() && remote.find('/') == std::string::npos) {
    addIfThere(dir + "/" + remote, false);
  }
  return paths;
}

}  // namespace vestrel::shell
