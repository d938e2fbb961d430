#pragma once
// The diagnostic log: one time-stamped line per event in a plain file in the temporary
// directory. Logging never fails loudly: if the file cannot be opened, messages are
// dropped for the rest of the process. It stays bounded for an app left open all day:
// past its size limit the file becomes "<name>.1" (replacing the one before) and a new
// file starts, so the two together hold at most about twice the limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/fd.h"
#include "platform/base/text.h"

namespace vestrel::desktop {

// $TMPDIR (or "/tmp" when unset or empty) joined with the log's file name.
std::string diagnosticLogPath(const char* tmpdir);

class DiagnosticLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::uint64_t kDefaultMaxBytes = 5 * 1024 * 1024;
  explicit DiagnosticLog(std::string path, Clock now = &std::chrono::system_clock::now,
                         std::uint64_t maxBytes = kDefaultMaxBytes);
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // Opens the file on the first call (writing the run's banner), then appends
  // "[hh:mm:ss.mmm] message\n", control characters in message escaped. The file is
  // created 0600 and must be a regular file, not reached through a link. A line that
  // would take the file past maxBytes (or a file found past it at the first open) first
  // moves the file to path + ".1" and starts a new one with a banner.
  void Write(std::string_view message);

  // The older file that rotation keeps.
  std::string rotatedPath() const { return path_ + ".1"; }

 private:
  void open();
  void rotate();  // with mu_ held
  bool openFile();
  void writeBanner(std::string_view word);

  std::string path_;
  Clock now_;
  std::uint64_t maxBytes_;
  std::once_flag opened_;
  std::mutex mu_;
  Fd fd_;               // guarded by mu_ after the open-once step
  std::uint64_t size_;  // bytes in the current file as this process knows it; guarded by mu_
};

// The process-wide log in the temporary directory.
DiagnosticLog& processLog();

template <typename... Args>
void debugLog(fmt::format_string<Args...> format, Args&&... args) {
  processLog().Write(fmt::format(format, std::forward<Args>(args)...));
}

// Each line's message goes through escapeControls (platform/base/text.h): one event, one
// line.

// Local time as the log shows it: the RFC 3339 stamp of the start banner and the clock at
// the head of each line.
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);
std::string formatClockMillis(std::chrono::system_clock::time_point t);

}  // namespace vestrel::desktop
