#pragma once
// The content that session_writer stores in round gen, for the writer and its checker.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vestrel::reliability {

inline constexpr int kPads = 8;

// padBytes / kPads bytes that name the round and the cookie, repeated.
inline std::string PadValue(uint64_t gen, int index, size_t padBytes) {
  const std::string unit = std::to_string(gen) + "." + std::to_string(index) + "-";
  std::string v;
  const size_t size = padBytes / kPads;
  v.reserve(size);
  while (v.size() < size) v += unit;
  v.resize(size);
  return v;
}

}  // namespace vestrel::reliability
