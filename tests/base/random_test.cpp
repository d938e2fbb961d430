// Secrets from the kernel's random source.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/random.h"

namespace vestrel {
namespace {

// Checks that 32 random bytes become 64 lowercase hex digits, that 64 draws all differ (the set
// would swallow a duplicate), and that zero bytes give an empty string.
TEST(RandomHexTest, GivesTwoHexDigitsAByteAndNeverTheSameTwice) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string s = RandomHex(32);
    ASSERT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(RandomHex(0), "");
}

}  // namespace
}  // namespace vestrel
