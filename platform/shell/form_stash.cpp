/*
 * Holds posted forms in memory under random tokens, with one mutex guarding the queue for both Put
 * and Take.
 */
#include "platform/shell/form_stash.h"

#include <cstdint>
#include <random>

namespace vestrel::shell {
std::string RandomToken(size_t hexDigits) {
  std::random_device rd;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each 32-bit draw gives eight digits, so 32 take four draws; a remainder is dropped.
  for (size_t i = 0; i < hexDigits / 8; ++i) {
    uint32_t v = rd();
    for (int k = 0; k < 8; ++k, v >>= 4) token.push_back(kHex[v & 15]);
  }
  return token;
}

std::string FormStash::Put(Form form) {
  std::string token = RandomToken(32);
  std::lock_guard lock(mu_);
  // The oldest form makes room: after a fifth Put, the first token finds nothing.
  if (forms_.size() >= kKept) forms_.pop_front();
  forms_.emplace_back(token, std::move(form));
  return token;
}

std::optional<FormStash::Form> FormStash::Take(std::string_view token) {
  std::lock_guard lock(mu_);
  for (auto it = forms_.begin(); it != forms_.end(); ++it) {
    if (it->first == token) {
      Form f = std::move(it->second);
      forms_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace vestrel::shell
