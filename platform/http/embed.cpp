/*
 * Answers file and directory lookups by binary search over one list sorted by name. Directories
 * have no entries of their own; one exists while some name lies below it. Entries are views, so
 * the bytes behind them must outlive the tree, its sub-trees and what ReadFile returns.
 */
#include "platform/http/embed.h"

#include <algorithm>

namespace vestrel::http {

EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files)
    : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
}

bool EmbeddedTree::ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view elem =
        name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    // An empty element covers a leading, trailing or doubled slash: "a/" leaves "" after its slash
    // and is refused.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool EmbeddedTree::IsDir(std::string_view name) const {
  if (!ValidName(name)) return false;
  if (name == ".") return true;
  // Names are sorted, so the first name not below dir+"/" tells.
  std::string prefix(name);
  // The slash keeps siblings out: with only "ab/c" stored, asking for "a" searches for "a/" and
  // lands on "ab/c", which lacks that prefix.
  prefix.push_back('/');
  auto it =
      std::lower_bound(files_.begin(), files_.end(), prefix,
                       [](const EmbeddedFile& f, const std::string& p) { return f.name < p; });
  return it != files_.end() && it->name.substr(0, prefix.size()) == prefix;
}

bool EmbeddedTree::Exists(std::string_view name) const {
  return ReadFile(name).has_value() || IsDir(name);
}

Result<std::string_view> EmbeddedTree::ReadFile(std::string_view name) const {
  if (!ValidName(name)) return Fail("open " + std::string(name) + ": invalid argument");
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  if (it == files_.end() || it->name != name) {
    if (IsDir(name)) return Fail("read " + std::string(name) + ": is a directory");
    return Fail("open " + std::string(name) + ": file does not exist");
  }
  return it->data;
}

Result<EmbeddedTree> EmbeddedTree::Sub(std::string_view dir) const {
  if (!ValidName(dir)) return Fail("sub " + std::string(dir) + ": invalid name");
  if (dir == ".") return *this;
  if (!IsDir(dir)) return Fail("sub " + std::string(dir) + ": not a directory");
  std::string prefix(dir);
  prefix.push_back('/');
  EmbeddedTree sub;
  // Cutting the same prefix from each match keeps the sorted order the searches need, so no second
  // sort: under "a", "a/b" and "a/c" become "b" and "c".
  for (const auto& f : files_)
    if (f.name.substr(0, prefix.size()) == prefix)
      sub.files_.push_back({f.name.substr(prefix.size()), f.data});
  return sub;
}

}  // namespace vestrel::http
