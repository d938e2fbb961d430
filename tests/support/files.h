#pragma once
// Whole files and the tail of a text, for tests.

#include <fstream>
#include <sstream>
#include <string>

namespace vestrel::testing {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// The last lines of a text, for failure messages.
inline std::string Tail(const std::string& text, size_t lines = 25) {
  size_t at = text.size();
  for (size_t n = 0; at > 0 && n <= lines; ++n) {
    size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at);
}

}  // namespace vestrel::testing
