#include "apps/desktop/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "apps/desktop/debug_log.h"
#include "apps/desktop/jar.h"
#include "apps/desktop/upstream.h"
#include "platform/base/fd.h"
#include "platform/base/file.h"

namespace vestrel::desktop {
namespace {

bool within(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (dir == "/") return true;
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// A folder of the user's as GLib finds it (the web view's folders are named by GLib): the
// variable when set and not empty, else home joined with fallback.
std::string xdgDir(const char* variable, std::string_view fallback) {
  const char* v = std::getenv(variable);
  if (v && *v) return v;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + "/" + std::string(fallback);
}

}  // namespace

std::vector<std::string> AppOwnPaths() {
  std::vector<std::string> own;
  if (auto session = DefaultSessionPath()) {
    own.push_back(*session);
    own.push_back(std::filesystem::path(*session).parent_path().string());
  }
  for (auto [variable, fallback] :
       {std::pair{"XDG_DATA_HOME", ".local/share"}, std::pair{"XDG_CACHE_HOME", ".cache"},
        std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    std::string dir = xdgDir(variable, fallback);
    if (!dir.empty()) own.push_back(dir + "/" + std::string(kAppID));
  }
  std::string log = diagnosticLogPath(std::getenv("TMPDIR"));
  own.push_back(log);
  own.push_back(log + ".1");
  return own;
}

LocalFiles::LocalFiles(std::vector<std::string> ownPaths, Ask ask, uint64_t maxBytes)
    : own_(std::move(ownPaths)), ask_(std::move(ask)), maxBytes_(maxBytes) {}

bool LocalFiles::isOwn(const std::string& real) const {
  for (const std::string& p : own_) {
    std::error_code ec;
    // Resolved as the file's own path is: a folder reached through a link is still ours.
    auto canonical = std::filesystem::weakly_canonical(p, ec);
    if (!ec && within(real, canonical.string())) return true;
  }
  return false;
}

Result<std::string> LocalFiles::Read(const std::string& path, const shell::Caller& caller) {
  auto refuse = [&](std::string_view why, std::errc code = std::errc::permission_denied) {
    return Fail(Error(path + ": " + std::string(why), std::make_error_code(code)));
  };
  // The page's calls reach the app only from our top frame; anything else that gets here
  // is not shown to be the window's own page, so it is not.
  if (!caller.TopFrame || !caller.OurOrigin)
    return refuse("only the window's own page may read files");

  // Symbolic links and ".." resolved first, so the app's files are known under any name.
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return Fail(systemError("open", path, lastError()));
  const std::string real = resolved;
  if (isOwn(real)) return refuse("one of the app's own files");
  // Kernel and device files: their sizes say nothing (a /proc file reports 0), reading one
  // may never end, and the app's own state (/proc/self) is among them.
  for (const char* pseudo : {"/proc", "/sys", "/dev"}) {
    if (within(real, pseudo)) return refuse("not a regular file", std::errc::invalid_argument);
  }
  // Looked at before it is opened: opening a FIFO waits for a writer, and opening some
  // devices does something (a serial port resets the board on it).
  struct stat seen {};
  if (::stat(real.c_str(), &seen) != 0) return Fail(systemError("stat", path, lastError()));
  if (!S_ISREG(seen.st_mode)) {
    return refuse("not a regular file",
                  S_ISDIR(seen.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
  }
  if (static_cast<uint64_t>(seen.st_size) > maxBytes_) return Fail(fileTooLarge(path, maxBytes_));

  Fd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Fail(systemError("open", path, lastError()));
  // What was opened must be what was looked at, where it was looked at: a file or a folder
  // on the way swapped meanwhile (for a link to the sign-in, say) is refused.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return Fail(systemError("stat", path, lastError()));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      openedPath(fd.get()) != real) {
    return refuse("changed while it was being opened");
  }
  // Another name (a hard link) of one of the app's files.
  if (opened.st_nlink > 1) {
    for (const std::string& p : own_) {
      struct stat mine {};
      if (::stat(p.c_str(), &mine) == 0 && mine.st_dev == opened.st_dev &&
          mine.st_ino == opened.st_ino) {
        return refuse("one of the app's own files");
      }
    }
  }

  auto allowed = consent(path, real, caller.Page);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) return refuse("the user did not allow reading it");
  // From the descriptor checked above, whatever the path names by now; the limit holds
  // however much the file grew while the user was asked.
  return readUpTo(fd.get(), path, maxBytes_, static_cast<uint64_t>(opened.st_size));
}

Result<bool> LocalFiles::consent(const std::string& shown, const std::string& real, uint64_t page) {
  std::unique_lock lock(mu_);
  if (page < page_) return Fail(Error(shown + ": the page that asked is gone"));
  if (page > page_) {
    page_ = page;
    answers_.clear();
  }
  if (auto it = answers_.find(real); it != answers_.end()) return it->second;
  if (asking_ && asking_->Page == page) {
    // One question at a time: a page cannot pile prompts on the user.
    if (asking_->Path != real)
      return Fail(Error(shown + ": another file is waiting for the user's answer"));
    auto answer = asking_->Answer;
    lock.unlock();
    return answer.get();
  }
  std::promise<bool> promise;
  auto mine = std::make_shared<Asking>(Asking{page, real, promise.get_future().share()});
  asking_ = mine;
  lock.unlock();

  bool granted = false;
  try {
    granted = ask_ && ask_(real, page);
  } catch (...) {
    granted = false;
  }

  lock.lock();
  if (page_ == page) answers_[real] = granted;
  if (asking_ == mine) asking_.reset();
  lock.unlock();
  promise.set_value(granted);
  return granted;
}

}  // namespace vestrel::desktop
