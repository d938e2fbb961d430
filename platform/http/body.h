#pragma once
// A request body is read as a stream, so an upload goes on to its destination while it
// is still arriving.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vestrel::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to cap bytes into dst. 0 means the end of the body.
  virtual Result<size_t> Read(char* dst, size_t cap) = 0;
};

// A body held in memory.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* dst, size_t cap) override {
    size_t n = std::min(cap, data_.size() - pos_);
    data_.copy(dst, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Reads a whole body into memory; for tests and small bodies only.
inline Result<std::string> ReadAll(Body& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace vestrel::http
