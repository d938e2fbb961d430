#pragma once
// Whole-file reads, complete writes and folder creation over POSIX calls, with the
// checks every caller of ours needs: no blocking on a FIFO, no endless device, no write
// lost to a signal.

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/owner.h"
#include "platform/base/result.h"

namespace vestrel {

struct ReadLimits {
  // Files larger than this (also ones that grow past it while being read) are refused.
  uint64_t MaxBytes = uint64_t{100} << 20;
  // Refuses a path whose last part is a symbolic link.
  bool NoFollow = false;
};

// The whole content of the regular file at path. Anything else (a FIFO, which would block
// the open, a device, a folder) is an error, as is a file larger than limits allow. Errors
// name the path and carry the system code.
Result<std::string> readWholeFile(const std::string& path, ReadLimits limits = {});

// The rest of an open descriptor's content, refused past maxBytes however large the file
// turns out to be while it is read (a file that grows, a kernel file that reports size 0).
// path only names the file in errors; sizeHint, what the caller expects, saves regrowing.
Result<std::string> readUpTo(int fd, const std::string& path, uint64_t maxBytes,
                             uint64_t sizeHint = 0);

// The error of a file past maxBytes: "<path>: larger than 100 MB", with EFBIG.
Error fileTooLarge(const std::string& path, uint64_t maxBytes);

// The absolute path the system knows an open descriptor by, with symbolic links and ".."
// resolved by the open itself; empty when the system cannot tell.
std::string openedPath(int fd);

// Writes all of data, carrying on after short writes and interrupted calls. A write that
// makes no progress counts as ENOSPC. Empty on success.
std::error_code writeAll(int fd, std::string_view data);

// Replaces the file at path with data in one step: written to a temporary name of its own
// beside it (created with mode, as umask leaves it), flushed to the disk when durable, then
// renamed over path; readers see the old content or the new one, never a mix, and a crash
// or a failed write leaves the old file and no temporary one. The folder must exist.
struct ReplaceOptions {
  mode_t Mode = 0600;
  bool Durable = true;  // fsync before the rename
};
Result<void> replaceFile(const std::string& path, std::string_view data, ReplaceOptions opts = {});

// Creates dir and its missing parents with the given mode; folders that exist already keep
// theirs. Succeeds when dir is then a folder (ENOTDIR when something else stands there);
// an empty dir has nothing to create.
std::error_code makeDirs(const std::string& dir, mode_t mode = 0700);

// The mode a program's new file gets under the process's umask (0644 under 0022), as
// editors and browsers leave what they save. From the kernel's record of the process
// (status's Umask line), so the umask is never changed to read it, not even for a moment.
mode_t modeForNewFile();
// modeForNewFile for a process whose status text is status (what the line says; 0600 where
// it says nothing readable: private rather than too open).
mode_t modeForNewFile(std::string_view status);

// An open folder listing, closed when its owner goes.
using DirPtr = Owner<DIR, ::closedir>;

}  // namespace vestrel
