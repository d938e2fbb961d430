#pragma once
// What a page may have read for it from the user's files (ReadFileAsBase64), on the user's
// word: the first read of a file asks the user, and the answer holds for that file while
// the page that asked stays loaded. Refused without asking: any caller but the window's
// own top-level document, the app's own files (sign-in, state, caches, log), anything that
// is not a regular file (folders, FIFOs, devices, sockets, kernel files under /proc, /sys
// and /dev) and files past the size limit. The file is opened once, and what is read is
// what was checked: a swap between the check and the read is refused.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/shell/shell.h"

namespace vestrel::desktop {

// The app's own files and folders, from the environment as the app and the window shell
// find them: the sign-in's folder, the data, cache and state folders of kAppID, the
// diagnostic log and its older half. Those that cannot be found (no home) are left out.
std::vector<std::string> AppOwnPaths();

class LocalFiles {
 public:
  // Asks the user whether page load `page` may read the file at path (absolute, resolved);
  // blocks until answered.
  using Ask = std::function<bool(const std::string& path, uint64_t page)>;

  // A homework scan or a phone's photo fits. The answer crosses to the page as base64
  // through the engine's message channel, which holds about seven times the file in the
  // app and four times in the page's process for a moment (measured: 100 MB took the app
  // from 0.2 to 1 GB; 32 MB to 0.43 GB and the page's process to 0.3 GB), which a 4 GB
  // laptop survives.
  static constexpr uint64_t kMaxBytes = uint64_t{32} << 20;

  LocalFiles(std::vector<std::string> ownPaths, Ask ask, uint64_t maxBytes = kMaxBytes);

  // The content of the file at path (relative paths resolve against the working
  // directory), or why not; errors name path as given and carry the system's code where
  // there is one.
  Result<std::string> Read(const std::string& path, const shell::Caller& caller);

 private:
  // Whether the user lets page read the file at real; nothing when that cannot be asked.
  Result<bool> consent(const std::string& shown, const std::string& real, uint64_t page);
  bool isOwn(const std::string& real) const;

  const std::vector<std::string> own_;
  const Ask ask_;
  const uint64_t maxBytes_;

  std::mutex mu_;
  // The newest page load that called, and what its user answered, per resolved path.
  uint64_t page_ = 0;
  std::map<std::string, bool> answers_;
  // The one question on screen: the page and file it is about, and its answer to come.
  struct Asking {
    uint64_t Page;
    std::string Path;
    std::shared_future<bool> Answer;
  };
  std::shared_ptr<Asking> asking_;
};

}  // namespace vestrel::desktop
