#pragma once
// Plain form uploads wait here between their two requests: the encoded form, posted by the
// compatibility script, and the navigation that submits it under a one-shot token.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vestrel::shell {

// A token of hexDigits hex digits (a multiple of 8) from the system's random source: what
// the shell hands a page of ours to come back with, which nobody else can guess.
std::string RandomToken(size_t hexDigits);

// Forms waiting to be submitted: one-shot, and only the last few are kept.
class FormStash {
 public:
  struct Form {
    std::string URI;  // the action's path and query
    std::string ContentType;
    std::string Body;
  };
  static constexpr size_t kKept = 4;
  std::string Put(Form form);  // the token
  std::optional<Form> Take(std::string_view token);

 private:
  std::mutex mu_;
  std::deque<std::pair<std::string, Form>> forms_;
};

}  // namespace vestrel::shell
