// Runs a program the way a system that forbids user namespaces would: in a user namespace
// of its own where it is an ordinary user (uid 1000, standing for the caller outside) and
// user.max_user_namespaces is 0, so nothing it starts can make another one. Works for root
// too, which bubblewrap would otherwise let make namespaces without one.
//
//   no_userns PROGRAM [ARGS...]
// Exits 77 with the reason on standard error when this system cannot make the namespace.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool put(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "no_userns: open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok) std::fprintf(stderr, "no_userns: write %s: %s\n", path, std::strerror(errno));
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_userns PROGRAM [ARGS...]\n");
    return 2;
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    std::fprintf(stderr, "no_userns: unshare: %s\n", std::strerror(errno));
    return 77;
  }
  // The namespace's creator may map its own ids and, until it runs the program, holds every
  // capability inside, which setting the namespace's own limit needs. The program, not
  // uid 0 inside, loses them when it starts.
  if (!put("/proc/self/setgroups", "deny") ||
      !put("/proc/self/uid_map", "1000 " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", "1000 " + std::to_string(gid) + " 1") ||
      !put("/proc/sys/user/max_user_namespaces", "0")) {
    return 77;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "no_userns: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
