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

// An open folder listing, closed when its owner goes.
using DirPtr = Owner<DIR, ::closedir>;

}  // namespace vestrel
