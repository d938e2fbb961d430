#pragma once
// The diagnostic log: one time-stamped line per event in a plain file in the temporary
// directory. Logging never fails loudly: if the file cannot be opened, messages are
// dropped for the rest of the process.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/fd.h"

namespace vestrel::desktop {

// $TMPDIR (or "/tmp" when unset or empty) joined with the log's file name.
std::string diagnosticLogPath(const char* tmpdir);

class DiagnosticLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit DiagnosticLog(std::string path, Clock now = &std::chrono::system_clock::now);
  ~DiagnosticLog();
  DiagnosticLog(const DiagnosticLog&) = delete;
  DiagnosticLog& operator=(const DiagnosticLog&) = delete;

  // Opens the file on the first call (writing the run's banner), then appends
  // "[hh:mm:ss.mmm] message\n", control characters in message escaped. The file is
  // created 0600 and must be a regular file, not reached through a link.
  void Write(std::string_view message);

 private:
  void open();

  std::string path_;
  Clock now_;
  std::once_flag opened_;
  Fd fd_;  // set only inside the open-once step
  std::mutex mu_;
};

// The process-wide log in the temporary directory.
DiagnosticLog& processLog();

template <typename... Args>
void debugLog(fmt::format_string<Args...> format, Args&&... args) {
  processLog().Write(fmt::format(format, std::forward<Args>(args)...));
}

// The message with control characters written as escapes (\n, \r, \t, \xNN), so that
// it stays on one line of the log.
std::string escapeControls(std::string_view message);

// Local time as the log shows it: the RFC 3339 stamp of the start banner and the clock at
// the head of each line.
std::string formatRFC3339Local(std::chrono::system_clock::time_point t);
std::string formatClockMillis(std::chrono::system_clock::time_point t);

}  // namespace vestrel::desktop
