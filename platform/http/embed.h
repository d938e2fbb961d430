#pragma once
// A read-only file tree compiled into the binary. Names are slash-separated and
// relative ("frontend/dist/index.html"); directories exist implicitly.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace vestrel::http {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

class EmbeddedTree {
 public:
  EmbeddedTree() = default;
  explicit EmbeddedTree(std::span<const EmbeddedFile> files);

  // A valid name: "." alone, or non-empty elements separated by single "/", none of them
  // "." or "..", no leading or trailing "/".
  static bool ValidName(std::string_view name);

  // The sub-tree rooted at dir; fails when dir is not a valid name or not a directory.
  Result<EmbeddedTree> Sub(std::string_view dir) const;
  // Whether name opens: a file or a directory ("." is the root).
  bool Exists(std::string_view name) const;
  bool IsDir(std::string_view name) const;
  // The content of a file; fails for missing names and directories.
  Result<std::string_view> ReadFile(std::string_view name) const;

 private:
  std::vector<EmbeddedFile> files_;  // sorted by name, names relative to this tree
};

}  // namespace vestrel::http
