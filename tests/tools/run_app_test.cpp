// scripts/run-app.sh (what make run starts) with a stand-in app: the stand-in service runs
// for as long as the app does, and a port that another program holds stops it before the
// app opens against a stranger.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/scratch_dir.h"

namespace vestrel {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// The script of this source tree (the test data folder need not exist).
std::string runAppScript() {
  const std::string testdata = VESTREL_TESTDATA_DIR;
  return testdata.substr(0, testdata.rfind("/tests/")) + "/scripts/run-app.sh";
}

// A bin folder with the real stand-in and an app that records that it ran, then ends with
// status 3.
class RunAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VESTREL_STANDIN_BIN
    GTEST_SKIP() << "vestrel-standin not built";
#else
    fs::create_symlink(VESTREL_STANDIN_BIN, dir_ / "vestrel-standin");
    std::ofstream(dir_ / "vestrel") << "#!/bin/sh\necho ran >\"" << dir_ / "ran"
                                    << "\"\nexit 3\n";
    fs::permissions(dir_ / "vestrel", fs::perms::owner_all);
#endif
  }

  // The script's exit code; its output (standard output and error) in output_.
  int run(uint16_t port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    testing::Child script({"/bin/sh", runAppScript(), url, url},
                          {"VESTREL_BIN_DIR=" + dir_.Path().string()}, dir_ / "output");
    int code =
        testing::Child::Code(script.WaitExit(testing::Clock::now() + std::chrono::seconds(30)));
    output_ = testing::ReadFile(dir_ / "output");
    return code;
  }

  bool appRan() const {
    return fs::exists(dir_.Path() / "ran");
  }

  testing::ScratchDir dir_{"run-app"};
  std::string output_;
};

TEST_F(RunAppTest, ATakenPortIsRefusedInOneLineAndTheAppStaysClosed) {
  // Another program's listener on the stand-in's port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  EXPECT_EQ(run(port), 1);
  EXPECT_FALSE(appRan());
  EXPECT_THAT(output_, HasSubstr("port " + std::to_string(port) + " is taken"));
  EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 1) << output_;
  ::close(fd);
}

TEST_F(RunAppTest, AFreePortRunsTheStandinForAsLongAsTheApp) {
  const uint16_t port = testing::UnusedPort();
  EXPECT_EQ(run(port), 3);  // the app's own status
  EXPECT_TRUE(appRan());
  EXPECT_EQ(output_, "");
  // The stand-in went with the app.
  int fd = testing::ConnectLoopback(port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace vestrel
