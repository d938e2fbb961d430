#pragma once
// What /proc says about a process: open descriptors, threads, resident memory.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vestrel::testing {

inline size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Open file descriptors of pid (the count includes none of the reader's own).
inline size_t OpenFds(pid_t pid) {
  size_t n = CountEntries("/proc/" + std::to_string(pid) + "/fd");
  return pid == ::getpid() && n > 0 ? n - 1 : n;  // the directory being read
}

inline size_t Threads(pid_t pid) {
  return CountEntries("/proc/" + std::to_string(pid) + "/task");
}

// A field of pid's /proc status in KiB ("VmRSS:", "VmHWM:"); -1 when missing.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

// Resident memory of pid in KiB, from VmRSS.
inline long ResidentKiB(pid_t pid) {
  return StatusKiB(pid, "VmRSS:");
}

// The most resident memory pid ever had, in KiB (VmHWM): shows a burst that is over.
inline long PeakResidentKiB(pid_t pid) {
  return StatusKiB(pid, "VmHWM:");
}

}  // namespace vestrel::testing
