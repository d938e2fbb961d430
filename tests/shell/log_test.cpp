// The shell's own messages reach the sink the app gives, one call a message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/log.h"

namespace vestrel::shell {
namespace {

TEST(ShellLogTest, MessagesReachTheSinkWholeAndCut) {
  std::vector<std::string> got;
  SetLogSink([&](std::string_view m) { got.emplace_back(m); });
  Log("plain");
  Logf("download of %s: status %d", "/f.pdf", 404);
  Logf("%s", std::string(10000, 'x').c_str());
  SetLogSink(nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "plain");
  EXPECT_EQ(got[1], "download of /f.pdf: status 404");
  EXPECT_EQ(got[2], std::string(4095, 'x'));
}

}  // namespace
}  // namespace vestrel::shell
