#pragma once
// What a fuzz target does when a property breaks: say which one and with what, then stop
// the way libFuzzer counts as a crash, so the input is saved and the run fails.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace vestrel::fuzz {

using Shown = std::pair<std::string_view, std::string_view>;  // label, value

// Prints s with every byte that is not printable ASCII as \xNN, so the report is readable
// whatever the input held.
inline void printEscaped(std::string_view label, std::string_view s) {
  std::fprintf(stderr, "  %.*s (%zu bytes): \"", static_cast<int>(label.size()), label.data(),
               s.size());
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputs("\"\n", stderr);
}

[[noreturn]] inline void fail(const char* what, std::initializer_list<Shown> values) {
  std::fprintf(stderr, "\nproperty broken: %s\n", what);
  for (const auto& [label, value] : values) printEscaped(label, value);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vestrel::fuzz

// Checks a property of the code under test (not of the input). The values after the
// message are {label, text} pairs printed when it breaks.
#define FUZZ_CHECK(cond, what, ...)                          \
  do {                                                       \
    if (!(cond)) ::vestrel::fuzz::fail(what, {__VA_ARGS__}); \
  } while (0)
