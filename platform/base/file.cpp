/*
 * Moves whole files between memory and disk and creates folders, straight over POSIX descriptors.
 * A read opens the path, checks the open descriptor and hands it to readUpTo, which enforces the
 * byte limit again as data arrives. A replacement fills a temporary file through writeAll and
 * renames it over the target last. Where its mode is not 0600, the umask is needed, and that is
 * read from /proc with the same reading code.
 */
#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/fd.h"

namespace vestrel {
namespace {

std::string sizeText(uint64_t n) {
  if (n >= (uint64_t{1} << 20) && n % (uint64_t{1} << 20) == 0)
    return std::to_string(n >> 20) + " MB";
  return std::to_string(n) + " bytes";
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, ReadLimits limits) {
  // O_NONBLOCK: a FIFO at the path would otherwise hold the open until a writer comes.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (limits.NoFollow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (!fd) return Fail(systemError("open", path, lastError()));
  struct stat st {};
  // Checks the descriptor, not the path, so a file swapped in after the open cannot pass for the
  // one that is read.
  if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat", path, lastError()));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error(path + ": not a regular file",
                      std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                               : std::errc::invalid_argument)));
  }
  // An early refusal by reported size; files under /proc report 0 and pass here, so readUpTo still
  // has to count.
  if (static_cast<uint64_t>(st.st_size) > limits.MaxBytes)
    return Fail(fileTooLarge(path, limits.MaxBytes));
  return readUpTo(fd.get(), path, limits.MaxBytes, static_cast<uint64_t>(st.st_size));
}

Result<std::string> readUpTo(int fd, const std::string& path, uint64_t maxBytes,
                             uint64_t sizeHint) {
  std::string content;
  content.reserve(static_cast<size_t>(std::min(sizeHint, maxBytes)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("read", path, lastError()));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
    // Tested after the append, so content may briefly exceed the limit by up to one buffer; a file
    // of exactly maxBytes passes.
    if (content.size() > maxBytes) return Fail(fileTooLarge(path, maxBytes));
  }
}

Error fileTooLarge(const std::string& path, uint64_t maxBytes) {
  return Error(path + ": larger than " + sizeText(maxBytes),
               std::make_error_code(std::errc::file_too_large));
}

std::string openedPath(int fd) {
#if defined(__linux__)
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator, and a full buffer may mean a cut name. Pipes and sockets read as
  // names like pipe:[123], without a leading slash, and give an empty string.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<size_t>(n));
#elif defined(__APPLE__)
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return {};
  return buf;
#else
  (void)fd;
  return {};
#endif
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> replaceFile(const std::string& path, std::string_view data, ReplaceOptions opts) {
  // A name of this write's own: a leftover at any other temporary path (a folder, a dangling
  // link, another writer's half-written file) neither stops this write nor gets into it.
  std::string temp = path + ".XXXXXX";
  // mkostemp writes the chosen name into temp, which the unlink and the rename below rely on.
  // Staying in the same folder keeps the rename within one file system.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Fail(systemError("create beside", path, lastError()));
  // Callers evaluate lastError() as the argument, before unlink can change errno.
  auto fail = [&](std::string_view op, std::error_code ec) {
    ::unlink(temp.c_str());
    return Fail(systemError(op, path, ec));
  };
  // mkostemp makes 0600 whatever the umask; a wider mode follows the umask as open() would.
  if (opts.Mode != 0600) {
    if (::fchmod(fd.get(), opts.Mode & modeForNewFile()) != 0) return fail("chmod", lastError());
  }
  if (auto ec = writeAll(fd.get(), data)) return fail("write", ec);
  if (opts.Durable && ::fsync(fd.get()) != 0) return fail("flush", lastError());
  if (fd.Close() != 0) return fail("close", lastError());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace", lastError());
  return {};
}

std::error_code makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::error_code()
                               : std::make_error_code(std::errc::not_a_directory);
  // Each missing folder from the top down; one that appears meanwhile (another process
  // making the same path) is as good as made.
  for (size_t i = 1; i <= dir.size(); ++i) {
    // A part ends at a slash or at the end: "/a//b" yields "/a" at i = 2 and "/a//b" at i = 5; the
    // root and doubled slashes are skipped.
    if (i < dir.size() && dir[i] != '/') continue;
    if (dir[i - 1] == '/') continue;
    const std::string part = dir.substr(0, i);
    if (isDir(part)) continue;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return lastError();
  }
  if (!isDir(dir)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// Parses the octal umask: "\nUmask:\t0022\n" gives 0666 & ~0022 = 0644. A missing or malformed
// line falls back to owner-only 0600.
mode_t modeForNewFile(std::string_view status) {
  constexpr std::string_view kLine = "\nUmask:";
  size_t at = status.find(kLine);
  if (at == std::string_view::npos) return 0600;
  at += kLine.size();
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  mode_t mask = 0;
  size_t digits = 0;
  for (; at < status.size() && status[at] >= '0' && status[at] <= '7'; ++at, ++digits) {
    mask = mask * 8 + static_cast<mode_t>(status[at] - '0');
  }
  if (digits == 0 || digits > 4 || (at < status.size() && status[at] != '\n')) return 0600;
  return 0666 & ~mask;
}

mode_t modeForNewFile() {
  auto status = readWholeFile("/proc/self/status");
  // The added newline lets the search match a first line too; a failed read passes empty text and
  // ends in 0600.
  return modeForNewFile(status ? "\n" + *status : std::string());
}

}  // namespace vestrel
