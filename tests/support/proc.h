#pragma once
// What /proc says about a process: open descriptors, threads, resident memory.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A line of /proc/PID/<file> that starts with key, without the key; with an empty key, the
// first line.
inline std::string ProcField(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (key.empty()) return line;
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// The processes named comm (as /proc/PID/comm has it: at most 15 characters) that descend
// from ancestor, however deep (WebKit's page processes run under bubblewrap's two).
inline std::vector<pid_t> DescendantsNamed(pid_t ancestor, const std::string& comm) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0 || ProcField(pid, "comm", "") != comm) continue;
    for (pid_t up = pid; up > 1;) {
      up = std::atoi(ProcField(up, "status", "PPid:").c_str());
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// The page's processes of the web views that ancestor runs.
inline std::vector<pid_t> PageProcesses(pid_t ancestor) {
  return DescendantsNamed(ancestor, "WebKitWebProces");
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
