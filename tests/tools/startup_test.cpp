// Startup failures end the process with one line on standard error, before any window.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <string>

namespace vestrel {
namespace {

TEST(Startup, ABackendSettingWithoutSchemeStopsBeforeAnyWindow) {
  // No display either: the router's error must come first, not the shell's.
  std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + VESTREL_NO_SCHEME_BIN +
                    " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                       "NewBackendProxyHandler: parse backend URL: \"vestrel.example/app\" "
                       "без схемы или адреса\n"));
}

}  // namespace
}  // namespace vestrel
