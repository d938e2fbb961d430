#pragma once
// A fresh folder under the temporary directory, removed with its content at the end
// unless the test failed (then it stays for a look, and its path is printed).

#include <filesystem>
#include <string>

namespace vestrel::testing {

class ScratchDir {
 public:
  // prefix names the folder ("vestrel-<prefix>-XXXXXX"), so a kept one says whose it is.
  explicit ScratchDir(const std::string& prefix = "test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vestrel::testing
