#pragma once
// Points the diagnostic log of a test process at a folder of its own, once, before the
// first line is written, so tests can read back what they caused.

#include <stdlib.h>

#include <cstdlib>
#include <system_error>
#include <filesystem>

namespace vestrel::testing {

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

}  // namespace vestrel::testing
