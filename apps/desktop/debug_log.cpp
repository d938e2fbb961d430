#include "apps/desktop/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/base/file.h"
#include "platform/base/text.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kLogName = "kelvane-desktop.log";

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round up; the clock below must show the second the instant lies in.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string diagnosticLogPath(const char* tmpdir) {
  std::string dir = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir.push_back('/');
  return dir + std::string(kLogName);
}

std::string formatRFC3339Local(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(date) + "Z";
  char zone[32];
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(date) + zone;
}

std::string formatClockMillis(std::chrono::system_clock::time_point t) {
  std::tm tm = localTime(t);
  auto sinceEpoch = t.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
  if (ms < 0) ms += 1000;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(ms));
  return buf;
}

DiagnosticLog::DiagnosticLog(std::string path, Clock now, std::uint64_t maxBytes)
    : path_(std::move(path)), now_(std::move(now)), maxBytes_(maxBytes), size_(0) {}

DiagnosticLog::~DiagnosticLog() = default;

bool DiagnosticLog::openFile() {
  // Never through a link, never into a FIFO or device someone left at the path (a FIFO
  // would block the open), and only the user may read what requests are logged.
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
               0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A log left by an earlier version was created readable by everyone.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd.get(), 0600);
  fd_ = std::move(fd);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

void DiagnosticLog::writeBanner(std::string_view word) {
  std::string banner =
      fmt::format("\n=== kelvane-desktop {} {} ===\n", word, formatRFC3339Local(now_()));
  // A lost line is acceptable: the log never disturbs its callers.
  if (!writeAll(fd_.get(), banner)) size_ += banner.size();
}

void DiagnosticLog::open() {
  std::lock_guard lock(mu_);
  if (!openFile()) return;
  // A log that an earlier run (or an earlier version, which never rotated) left past the
  // limit is set aside before this run adds to it.
  if (size_ >= maxBytes_) rotate();
  if (fd_) writeBanner("start");
}

void DiagnosticLog::rotate() {
  // rename replaces the older ".1" in one step and never follows a link at either name.
  // Where it cannot (another user's file at ".1" in a shared /tmp, a folder there), the
  // current file is emptied instead: the bound holds either way, only the older lines go.
  if (::rename(path_.c_str(), rotatedPath().c_str()) == 0 || errno == ENOENT) {
    // Renamed, or the file was deleted under us: a new file at the path either way.
    fd_.reset();
    size_ = 0;
    (void)openFile();  // if it fails, logging is off from here on
    return;
  }
  if (::ftruncate(fd_.get(), 0) != 0) {
    fd_.reset();
    return;
  }
  size_ = 0;  // O_APPEND: the next write lands at the new end
}

void DiagnosticLog::Write(std::string_view message) {
  std::call_once(opened_, [this] { open(); });
  // One write per line: with O_APPEND it lands whole even beside another writer, and it
  // is one system call on the path of every proxied request instead of three. Messages
  // carry request paths, which may decode to line breaks: escaped, one event stays one line.
  std::string line;
  line.reserve(message.size() + 18);
  line.append("[")
      .append(formatClockMillis(now_()))
      .append("] ")
      .append(escapeControls(message))
      .append("\n");
  std::lock_guard lock(mu_);
  if (!fd_) return;
  // The size is counted, not asked of the file on each line: another process's lines
  // (a second launch that only hands over to this one) may go uncounted, by a few lines.
  if (size_ + line.size() > maxBytes_) {
    rotate();
    if (!fd_) return;
    writeBanner("continues");
  }
  if (!writeAll(fd_.get(), line)) size_ += line.size();
}

DiagnosticLog& processLog() {
  // Never destroyed: request threads may still log while the process exits.
  static DiagnosticLog* log = new DiagnosticLog(diagnosticLogPath(std::getenv("TMPDIR")));
  return *log;
}

}  // namespace vestrel::desktop
