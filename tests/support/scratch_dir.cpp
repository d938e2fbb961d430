/*
 * Ties a temporary folder's lifetime to an object; an empty path_ means creation failed and leaves
 * the destructor nothing to remove.
 */
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>

namespace vestrel::testing {

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("vestrel-" + prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX inside the string itself, hence the mutable copy.
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "kept for a look: %s\n", path_.c_str());
    return;
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vestrel::testing
