#pragma once
// Secrets and one-time codes from the kernel's random source.

#include <cstddef>
#include <string>

namespace vestrel {

// n random bytes as 2n lower-case hex digits. Without the kernel's random source the process
// ends: better no service than guessable secrets.
std::string RandomHex(size_t n);

}  // namespace vestrel
