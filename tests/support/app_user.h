#pragma once
// The app as a fresh user account runs it: its home, configuration, data, cache and
// temporary folders (where its diagnostic log goes) all under one scratch folder.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/shell/identity.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_log.h"

namespace vestrel::testing {

// Makes the folders a fresh account has; extra names more under the scratch folder.
inline void MakeAppFolders(const ScratchDir& dir, const std::vector<std::string>& extra = {}) {
  for (const char* name : {"home", "config", "tmp"})
    std::filesystem::create_directories(dir / name);
  for (const auto& name : extra) std::filesystem::create_directories(dir / name);
}

// The environment that points the app at those folders.
inline std::vector<std::string> AppEnv(const ScratchDir& dir) {
  return {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "config",
          "XDG_DATA_HOME=" + dir / "data", "XDG_CACHE_HOME=" + dir / "cache",
          "TMPDIR=" + dir / "tmp"};
}

// Where the app's diagnostic log is.
inline std::string AppLogPath(const ScratchDir& dir) {
  return dir / (std::string("tmp/") + kLogFileName);
}

// For a failure message: how the app ended, the end of its output and of its log.
inline std::string AppReport(Child& app, const ScratchDir& dir,
                             const std::string& output = "app.out") {
  return "\n--- app: " + app.Describe() + "\n--- app output:\n" + Tail(ReadFile(dir / output)) +
         "\n--- diagnostic log:\n" + Tail(ReadFile(AppLogPath(dir)));
}

// The origin the app serves its window on when it runs as uid (its port free): what a page
// of the app reports as its location.origin. Also fixes kOrigin in this process to it.
inline std::string AppOrigin(uint32_t uid = ::getuid()) {
  shell::OriginName::Set(shell::PreferredOriginPort(uid));
  return std::string(shell::kOrigin);
}

// Whether url is path on an origin the app may serve its window on: https://127.0.0.1 and a
// port (the user's own, or a free one when another program held it, as when tests of the
// same user run side by side).
inline bool OnAppOrigin(const std::string& url, std::string_view path) {
  constexpr std::string_view kStart = "https://127.0.0.1:";
  if (!url.starts_with(kStart)) return false;
  size_t end = url.find_first_not_of("0123456789", kStart.size());
  return end != kStart.size() && end != std::string::npos &&
         std::string_view(url).substr(end) == path;
}

// The port of an "http://host:port" URL.
inline uint16_t PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::atoi(url.c_str() + colon + 1));
}

}  // namespace vestrel::testing
