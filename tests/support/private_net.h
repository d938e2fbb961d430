#pragma once
// Runs the current test again, in a child process of the test binary, inside a network
// and mount namespace of its own: only a loopback interface, and /etc/hosts,
// /etc/resolv.conf (and, when given, the system CA bundle) replaced by files the test
// writes. Name lookups and connections made there cannot leave the machine.
//
//   TEST(Suite, Name) {
//     if (!vt::InPrivateNet()) return vt::RerunInPrivateNet({.Hosts = "127.0.0.1 a.test\n"});
//     ... the test itself, run inside ...
//   }
//
// The child's output goes where the test's goes; a failure inside fails the test outside.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vestrel::testing {

struct PrivateNetSetup {
  std::string Hosts = "127.0.0.1 localhost\n";
  // A resolver on loopback where nothing answers: every DNS question fails at once.
  std::string Resolv = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
};

inline constexpr const char* kPrivateNetEnv = "VESTREL_IN_PRIVATE_NET";

inline bool InPrivateNet() {
  const char* v = std::getenv(kPrivateNetEnv);
  return v && std::string(v) == "1";
}

inline std::string ShellQuote(const std::string& s) {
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

// Inside the namespace: lays a file over a system one, for the rest of the child's life.
// Returns false (and fails the test) when it cannot.
inline bool BindOver(const std::filesystem::path& file, const std::string& target) {
  if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    ADD_FAILURE() << "cannot bind " << file << " over " << target;
    return false;
  }
  return true;
}

inline void RerunInPrivateNet(const PrivateNetSetup& setup = {}) {
  namespace fs = std::filesystem;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  char dirTemplate[] = "/tmp/vestrel-netns.XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const fs::path dir(dirTemplate);
  std::ofstream(dir / "hosts") << setup.Hosts;
  std::ofstream(dir / "resolv.conf") << setup.Resolv;
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  // unshare makes the new mount namespace private, so the binds stay inside it.
  const std::string inner =
      "unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY; "
      "ip link set lo up && mount --bind \"$1/hosts\" /etc/hosts && "
      "mount --bind \"$1/resolv.conf\" /etc/resolv.conf && shift && exec \"$@\"";
  const std::string cmd = std::string(kPrivateNetEnv) + "=1 unshare --net --mount -- /bin/sh -c " +
                          ShellQuote(inner) + " sh " + ShellQuote(dir.string()) + " " +
                          ShellQuote(self) + " " + ShellQuote("--gtest_filter=" + filter);
  const int status = std::system(cmd.c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed inside its private network namespace (status " << status << ")";
}

}  // namespace vestrel::testing
