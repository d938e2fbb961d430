/*
 * Runs the current gtest case again through a shell script and turns the exit status into an
 * assertion of the outer test. A test asks InPrivateNet first, since its answer is what keeps the
 * rerun from starting yet another one.
 */
#include "tests/support/private_net.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>

#include "tests/support/child.h"

namespace vestrel::testing {
namespace {

// Wraps s for the shell; a quote inside closes, escapes and reopens, so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

bool InPrivateNet() {
  const char* v = std::getenv(kPrivateNetEnv);
  return v && std::string(v) == "1";
}

bool BindOver(const std::filesystem::path& file, const std::string& target) {
  if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "cannot bind " << file << " over " << target;
    return false;
  }
  return true;
}

void RerunInPrivateNet(const PrivateNetSetup& setup) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = SelfExe();
  ASSERT_FALSE(self.empty());
  std::string cmd = shellQuote(VESTREL_PRIVATE_NET_SH);
  for (const auto& h : setup.Hosts) cmd += " --host " + shellQuote(h);
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  cmd += " -- " + shellQuote(self) + " " + shellQuote("--gtest_filter=" + filter);
  const int status = std::system(cmd.c_str());
  // std::system yields a wait status, not an exit code: exit 1 shows as 256 here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed inside its private network namespace (status " << status << ")";
}

}  // namespace vestrel::testing
