#pragma once
// The diagnostic log as tests read it back: a folder of its own for this process's log,
// and the messages of a log file without their time stamps.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace vestrel::testing {

// The log's file name in the folder TMPDIR names.
inline constexpr const char* kLogFileName = "kelvane-desktop.log";

// Points the diagnostic log of a test process at a folder of its own, once, before the
// first line is written, so tests can read back what they caused.
inline const std::filesystem::path& TestLogDir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/vestrel-test-log-XXXXXX";
    std::filesystem::path d = mkdtemp(tmpl);
    setenv("TMPDIR", d.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(TestLogDir(), ignored);
    });
    return d;
  }();
  return dir;
}

// The messages of a log file from byte offset from on, without their time stamps.
inline std::vector<std::string> LogMessages(const std::filesystem::path& file,
                                            std::uintmax_t from = 0) {
  std::ifstream in(file);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[") && line.size() > 15) out.push_back(line.substr(15));
  }
  return out;
}

// The messages this process's log (under TestLogDir) gained while fn ran.
inline std::vector<std::string> LoggedDuring(const std::function<void()>& fn) {
  const std::filesystem::path path = TestLogDir() / kLogFileName;
  std::error_code ec;
  auto before = std::filesystem::file_size(path, ec);
  if (ec) before = 0;
  fn();
  return LogMessages(path, before);
}

}  // namespace vestrel::testing
