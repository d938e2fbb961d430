/*
 * Checks how files are read for a page: which reads are refused before the user is asked, how long
 * an answer lasts, and what comes back when the disk changes during the question. Each fixture
 * test gets a fresh scratch tree and a LocalFiles whose callback records the question, runs an
 * optional hook and returns a scripted answer. Tests call read(), which flattens the result into
 * one string, then compare the recorded questions. The last test stands apart and checks paths
 * derived from environment variables.
 */
#include "apps/desktop/local_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::ScratchDir;
using testing::WriteFile;

// Small enough to exceed cheaply; the expected "larger than 1024 bytes" messages spell the number
// out, so both change together.
constexpr uint64_t kLimit = 1024;
const shell::Caller kPage1{.TopFrame = true, .OurOrigin = true, .Page = 1};
const shell::Caller kPage2{.TopFrame = true, .OurOrigin = true, .Page = 2};

// A user's folder beside the app's own (its sign-in and log inside "own"), and the user's
// answers as a test scripts them.
struct Files : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    fs::create_directories(dir / "own");
    fs::create_directories(dir / "docs/sub");
    ASSERT_TRUE(WriteFile(dir / "own/session.json", R"([{"name":"sid","value":"s3cret"}])"));
    ASSERT_TRUE(WriteFile(dir / "app.log", "log line"));
    ASSERT_TRUE(WriteFile(dir / "docs/answer.txt", "42"));
    // Questions are recorded with resolved paths, so expectations about them start from the
    // canonical folder, which differs from dir.Path() if that goes through a symlink.
    real = fs::canonical(dir.Path()).string();
    files = std::make_unique<LocalFiles>(
        std::vector<std::string>{dir / "own", dir / "app.log"},
        [this](const std::string& path, uint64_t page) {
          {
            // Held only for the push: the hook below may call read() again, and a nested question
            // would deadlock on this non-recursive mutex.
            std::lock_guard lock(mu);
            asked.push_back(path + " " + std::to_string(page));
          }
          if (during) during(path);
          return allow;
        },
        kLimit);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
  std::string read(const std::string& path, const shell::Caller& caller = kPage1) {
    auto r = files->Read(path, caller);
    return r ? "ok " + *r : "err " + r.error().Message();
  }

  // Declared before files, so the folder is removed only after the reader is destroyed.
  ScratchDir dir{"local-files"};
  std::string real;
  std::unique_ptr<LocalFiles> files;
  std::mutex mu;
  std::vector<std::string> asked;
  bool allow = true;
  // Runs while the question is open, before the answer is returned; empty means nothing happens.
  // Tests capture their locals by reference, so no read may outlive the test body.
  std::function<void(const std::string&)> during;
};

TEST_F(Files, RefusedWithoutAskingTheUser) {
  fs::create_symlink(dir / "own/session.json", dir / "docs/innocent.txt");
  // A hard link has no target to resolve: its canonical path stays under docs, so only the
  // identity of the file can tie it to the log.
  ASSERT_EQ(::link((dir / "app.log").c_str(), (dir / "docs/log-copy.txt").c_str()), 0);
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "docs/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(dir / "docs/big.bin", std::string(kLimit + 1, 'x')));
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "docs/sock";
  // Strictly less, so the copy fits and the zeroed addr still leaves a terminator after the path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const shell::Caller frame{.TopFrame = false, .OurOrigin = true, .Page = 1};
  const shell::Caller foreign{.TopFrame = true, .OurOrigin = false, .Page = 1};
  struct Case {
    std::string why, path;
    shell::Caller caller;
    std::string want;
  } cases[] = {
      {"a frame", dir / "docs/answer.txt", frame, "only the window's own page may read files"},
      {"another origin", dir / "docs/answer.txt", foreign,
       "only the window's own page may read files"},
      {"the sign-in", dir / "own/session.json", kPage1, "one of the app's own files"},
      {"the sign-in through a link", dir / "docs/innocent.txt", kPage1,
       "one of the app's own files"},
      {"the sign-in through ..", dir / "docs/sub/../../own/session.json", kPage1,
       "one of the app's own files"},
      {"the app's folder", dir / "own", kPage1, "one of the app's own files"},
      {"the log", dir / "app.log", kPage1, "one of the app's own files"},
      {"another name of the log", dir / "docs/log-copy.txt", kPage1, "one of the app's own files"},
      {"a folder", dir / "docs", kPage1, "not a regular file"},
      {"a FIFO", dir / "docs/fifo", kPage1, "not a regular file"},
      {"a socket", sockPath, kPage1, "not a regular file"},
      {"a device", "/dev/zero", kPage1, "not a regular file"},
      {"a kernel file", "/proc/self/environ", kPage1, "not a regular file"},
      {"too large", dir / "docs/big.bin", kPage1, "larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.path, c.caller), "err " + c.path + ": " + c.want) << c.why;
  }
  // Kept out of the table because a failed open is worded differently, with "open" before the path
  // and the system's reason after it.
  EXPECT_EQ(read(dir / "docs/missing"),
            "err open " + (dir / "docs/missing") + ": No such file or directory");
  EXPECT_THAT(Asked(), ElementsAre());
  ::close(sock);
}

TEST_F(Files, TheUsersAnswerHoldsForThatFileWhileThePageStays) {
  fs::create_symlink(dir / "docs/answer.txt", dir / "docs/same.txt");
  EXPECT_EQ(read(dir / "docs/answer.txt"), "ok 42");
  EXPECT_EQ(read(dir / "docs/answer.txt"), "ok 42");
  EXPECT_EQ(read(dir / "docs/same.txt"), "ok 42");  // the same file under another name
  // Three reads, one question: the link is recorded under the path it resolves to.
  EXPECT_THAT(Asked(), ElementsAre(real + "/docs/answer.txt 1"));

  // The next page load asks again; its «Запретить» holds for the page too.
  allow = false;
  const std::string refused =
      "err " + (dir / "docs/answer.txt") + ": the user did not allow reading it";
  EXPECT_EQ(read(dir / "docs/answer.txt", kPage2), refused);
  EXPECT_EQ(read(dir / "docs/answer.txt", kPage2), refused);
  EXPECT_THAT(Asked(), ElementsAre(real + "/docs/answer.txt 1", real + "/docs/answer.txt 2"));
  // A call of the page before, arriving late, gets nothing of either.
  EXPECT_EQ(read(dir / "docs/answer.txt", kPage1),
            "err " + (dir / "docs/answer.txt") + ": the page that asked is gone");
}

// What is read is the file that was checked and shown to the user, to the limit, whatever
// happens to the path or the file while the user decides.
TEST_F(Files, WhatIsReadIsWhatWasAskedAbout) {
  ASSERT_TRUE(WriteFile(dir / "docs/other.txt", "other"));
  // The rename gives the name to a new file, while one already open keeps its old content;
  // reopening by path after the answer would return "other".
  during = [&](const std::string&) { fs::rename(dir / "docs/other.txt", dir / "docs/answer.txt"); };
  EXPECT_EQ(read(dir / "docs/answer.txt"), "ok 42");

  ASSERT_TRUE(WriteFile(dir / "docs/grows.txt", "small"));
  // The file has 5 bytes when the question is asked and 4096 once it is answered, so a size check
  // made only beforehand would let it through.
  during = [&](const std::string&) {
    ASSERT_TRUE(WriteFile(dir / "docs/grows.txt", std::string(4 * kLimit, 'y')));
  };
  EXPECT_EQ(read(dir / "docs/grows.txt"),
            "err " + (dir / "docs/grows.txt") + ": larger than 1024 bytes");
}

// One question on screen at a time: another file meanwhile is refused at once, the same file
// waits for the same answer.
TEST_F(Files, OneQuestionAtATime) {
  ASSERT_TRUE(WriteFile(dir / "docs/second.txt", "2"));
  std::string other;
  // Lives outside the hook because the destructor of a std::async future waits for its task;
  // inside, it would wait for an answer the hook itself is holding up.
  std::future<std::string> same;
  during = [&](const std::string& path) {
    if (path != real + "/docs/answer.txt") return;
    // Runs on the thread that is asking, so it must be refused at once; waiting here would never
    // end.
    other = read(dir / "docs/second.txt");
    same = std::async(std::launch::async, [&] { return read(dir / "docs/answer.txt"); });
  };
  EXPECT_EQ(read(dir / "docs/answer.txt"), "ok 42");
  EXPECT_EQ(other,
            "err " + (dir / "docs/second.txt") + ": another file is waiting for the user's answer");
  // Whether this read began before or after the answer was given, it gets the same result without
  // a second question.
  EXPECT_EQ(same.get(), "ok 42");
  EXPECT_THAT(Asked(), ElementsAre(real + "/docs/answer.txt 1"));
}

// The app's own files are where the app and the window shell put them: under the XDG
// folders when set, else under the home folder.
TEST(AppOwnPaths, WhereTheAppAndTheShellKeepTheirFiles) {
  struct Saved {
    const char* name;
    // Keeps "unset" apart from "set but empty", so each is restored as it was.
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
    const char* v = std::getenv(name);
    // Copied, because later setenv calls may invalidate the pointer from getenv.
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "/var/cache/u", 1);
  ::setenv("XDG_STATE_HOME", "", 1);  // empty: as unset
  ::setenv("TMPDIR", "/tmp/u", 1);
  // EXPECT rather than ASSERT: a mismatch must not return before the loop below restores the
  // environment for other tests in this process.
  EXPECT_THAT(
      AppOwnPaths(),
      ElementsAre("/home/u/.config/Vestrel/session.json", "/home/u/.config/Vestrel",
                  "/home/u/.local/share/ru.vestrel.Desktop", "/var/cache/u/ru.vestrel.Desktop",
                  "/home/u/.local/state/ru.vestrel.Desktop", "/tmp/u/kelvane-desktop.log",
                  "/tmp/u/kelvane-desktop.log.1"));
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace vestrel::desktop
