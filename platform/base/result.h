#pragma once
// Errors are values: a message plus the cause it wraps, so callers can print the whole
// chain at once and still look at the original failure.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace vestrel {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;  // the wrapped error, if any
  std::error_code code;                // a system error code, when one is known

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::error_code ec) : message(std::move(msg)), code(ec) {}

  const std::string& Message() const { return message; }

  // True when this error or one it wraps carries the given system code.
  bool Is(std::error_code ec) const {
    if (code == ec) return true;
    return cause && cause->Is(ec);
  }
};

// Wrap adds "prefix: " in front of the cause's message and keeps the cause.
inline Error Wrap(std::string_view prefix, Error cause) {
  Error e(std::string(prefix) + ": " + cause.message);
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

// The calling thread's errno as a code an Error can carry.
inline std::error_code lastError() {
  return {errno, std::generic_category()};
}

// A failed system call on a file: "<op> <path>: <the system's text>", carrying ec.
inline Error systemError(std::string_view op, std::string_view path, std::error_code ec) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(ec.value()), ec);
}

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(Error e) {
  return tl::unexpected<Error>(std::move(e));
}

}  // namespace vestrel
