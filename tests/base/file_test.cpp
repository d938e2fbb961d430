// Whole-file reads, complete writes and folder creation.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/file.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;

// Exercises readWholeFile, writeAll, makeDirs and replaceFile against the real file system, pipes
// and device nodes instead of fakes. The fixture gives each test that uses it a fresh folder under
// /tmp, and the aliases of it only give the suites their own names. Those tests set up files, call
// the function and compare content, mode bits or the error's code. The writeAll tests need no
// folder and work on bare descriptors; there the write end must be closed before the reading
// thread is joined, because drain stops only at end of file.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vestrel-base-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ignored;
    // Removing entries takes write and search permission on the folder, so the owner's bits are
    // put back first. Errors go to a discarded code, so cleanup neither throws nor fails a test.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void put(const std::string& name, const std::string& content) const {
    // The temporary stream is destroyed at the end of the statement, so the content is written out
    // before put returns.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  fs::path dir_;
};

using ReadWholeFileTest = ScratchDir;

TEST_F(ReadWholeFileTest, ReadsRegularFilesAndRefusesTheRest) {
  put("text", "hello\nworld");
  put("empty", "");
  put("five", "12345");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  fs::create_symlink(path("text"), path("link"));
  fs::create_symlink("/dev/zero", path("zero-link"));

  struct Case {
    const char* name;
    std::string file;
    ReadLimits limits;
    std::string want;           // the content, when read
    // The zero default stands for no error and marks a case that must succeed.
    std::errc code{};           // the error's code, when refused
    std::string messagePart{};  // and a part of its message
  };
  // The limit is inclusive: the same five bytes pass with MaxBytes 5 and are refused with 4.
  // /dev/zero never reaches end of file, so its refusal has to come from the file's type, not from
  // reading it.
  const Case cases[] = {
      {"regular file", path("text"), {}, "hello\nworld"},
      {"empty file", path("empty"), {}, ""},
      {"exactly at the limit", path("five"), {.MaxBytes = 5}, "12345"},
      {"link followed", path("link"), {}, "hello\nworld"},
      {"over the limit",
       path("five"),
       {.MaxBytes = 4},
       "",
       std::errc::file_too_large,
       "larger than 4 bytes"},
      {"missing",
       path("missing"),
       {},
       "",
       std::errc::no_such_file_or_directory,
       "open " + path("missing")},
      // Must not block until a writer comes.
      {"FIFO", path("fifo"), {}, "", std::errc::invalid_argument, "not a regular file"},
      {"device", "/dev/zero", {}, "", std::errc::invalid_argument, "not a regular file"},
      {"link to a device",
       path("zero-link"),
       {},
       "",
       std::errc::invalid_argument,
       "not a regular file"},
      {"folder", path("folder"), {}, "", std::errc::is_a_directory, "not a regular file"},
      {"link refused",
       path("link"),
       {.NoFollow = true},
       "",
       std::errc::too_many_symbolic_link_levels,
       "open"},
  };
  for (const Case& c : cases) {
    auto got = readWholeFile(c.file, c.limits);
    if (c.code == std::errc{}) {
      // ASSERT leaves the whole test, which keeps the next line from dereferencing an error; a
      // mere EXPECT failure lets the remaining cases run.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(std::make_error_code(c.code)))
          << c.name << ": " << got.error().Message();
      EXPECT_NE(got.error().Message().find(c.messagePart), std::string::npos)
          << c.name << ": " << got.error().Message();
    }
  }
}

TEST_F(ReadWholeFileTest, MegabyteLimitsAreNamedInMegabytes) {
  // One byte over the limit: 1048577 against 1048576.
  put("big", std::string((1 << 20) + 1, 'x'));
  auto got = readWholeFile(path("big"), {.MaxBytes = 1 << 20});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("larger than 1 MB"), std::string::npos)
      << got.error().Message();
}

// Reads until end of file or an error other than EINTR and returns what arrived so far. On a pipe
// it blocks until every write end is closed.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The letters step by 7 and shift by one more every 4096 bytes, so neighbouring blocks differ
  // and a repeated or swapped one shows: s[0] is 'a', s[1] is 'h', and s[4096] is 'v', as (28672 +
  // 1) % 26 = 21.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TEST(WriteAllTest, CarriesOnAfterShortWrites) {
  // Far more than a pipe holds: the writes come back short while the reader drains.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  const std::string data = pattern(1 << 20);
  std::string got;
  // The reader must be running before writeAll starts, or the full pipe would block the write for
  // good.
  std::thread reader([&] { got = drain(readEnd.get()); });
  // writeAll returns an error_code, which is false when there is no error, so EXPECT_FALSE asserts
  // success.
  EXPECT_FALSE(writeAll(writeEnd.get(), data));
  writeEnd.reset();
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two megabyte strings.
  EXPECT_TRUE(got == data);
}

// At namespace scope because a lambda that becomes a plain sa_handler pointer cannot capture.
std::atomic<int> signalsSeen{0};

TEST(WriteAllTest, CarriesOnAfterInterruptedWrites) {
  // A handler without SA_RESTART: a write blocked on a full pipe returns EINTR (or a short
  // count, when part of it went in) each time the signal comes.
  struct sigaction sa {};
  sa.sa_handler = [](int) { signalsSeen.fetch_add(1); };
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  // By default SIGUSR1 ends the process, so the handler must be in place before the interrupter
  // starts and the old one may return only after the join.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  // Four times the usual 64 KiB of a Linux pipe, so the write cannot finish before drain begins.
  const std::string data = pattern(256 << 10);
  // Taken here because inside the lambda pthread_self would name the interrupter, and the signal
  // has to hit the thread blocked in write.
  const pthread_t writer = ::pthread_self();
  std::atomic<bool> done{false};
  std::string got;
  std::thread interrupter([&] {
    // The pipe fills, the writer blocks and is interrupted a number of times; then the
    // reader empties the pipe.
    for (int i = 0; i < 20 && !done.load(); ++i) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    got = drain(readEnd.get());
  });
  const std::error_code ec = writeAll(writeEnd.get(), data);
  done.store(true);
  writeEnd.reset();
  interrupter.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(ec) << ec.message();
  // Without a delivered signal the test would pass having interrupted nothing.
  EXPECT_GT(signalsSeen.load(), 0);
  EXPECT_TRUE(got == data);
}

TEST(WriteAllTest, ReportsTheSystemError) {
  struct Case {
    const char* name;
    int fd;
    std::errc want;
  };
  // Every write to /dev/full fails with ENOSPC, which stands in for a full disk.
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Fd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Case cases[] = {
      {"disk full", full.get(), std::errc::no_space_on_device},
      {"not open for writing", readOnly.get(), std::errc::bad_file_descriptor},
      {"no descriptor", -1, std::errc::bad_file_descriptor},
  };
  for (const Case& c : cases)
    EXPECT_EQ(writeAll(c.fd, "data"), std::make_error_code(c.want)) << c.name;
  // Nothing to write succeeds without a call.
  EXPECT_FALSE(writeAll(-1, ""));
}

using MakeDirsTest = ScratchDir;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type. After a failed
  // stat the zeroed struct gives 0.
  return st.st_mode & 07777;
}

TEST_F(MakeDirsTest, MakesMissingFoldersWithTheMode) {
  EXPECT_FALSE(makeDirs(path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  // 0700 has no group or other bits, so a usual umask such as 022 leaves it unchanged.
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);

  // Existing folders keep their mode; doubled and trailing slashes are one folder.
  fs::create_directory(path("open"));
  ::chmod(path("open").c_str(), 0755);
  EXPECT_FALSE(makeDirs(path("open//x/")));
  EXPECT_EQ(modeOf(path("open")), 0755u);
  EXPECT_TRUE(fs::is_directory(path("open/x")));

  EXPECT_FALSE(makeDirs(path("a/b/c")));  // already there
  EXPECT_FALSE(makeDirs(""));
}

TEST_F(MakeDirsTest, FailsWhereSomethingElseStands) {
  put("file", "x");
  // Stays empty when the call below is refused, so TearDown can still remove it: that takes write
  // permission on the parent, not on this folder.
  fs::create_directory(path("locked"));
  ::chmod(path("locked").c_str(), 0500);
  struct Case {
    const char* name;
    std::string dir;
    std::errc want;
  };
  // mkdir itself reports EEXIST where a file holds the name; makeDirs is held to ENOTDIR in both
  // cases.
  Case cases[] = {
      {"a file at the path", path("file"), std::errc::not_a_directory},
      {"a file on the way", path("file/sub"), std::errc::not_a_directory},
  };
  for (const Case& c : cases) EXPECT_EQ(makeDirs(c.dir), std::make_error_code(c.want)) << c.name;
  // Root may write anywhere; everyone else is refused in a folder without write permission.
  if (::geteuid() != 0) {
    EXPECT_EQ(makeDirs(path("locked/sub")), std::make_error_code(std::errc::permission_denied));
  }
}

using ReplaceFileTest = ScratchDir;

// Sorted because directory_iterator promises no order. Dot files are listed too, so a hidden
// temporary would show.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ReplaceFileTest, ReplacesWholeWithTheModeTheUmaskLeaves) {
  ASSERT_TRUE(replaceFile(path("f"), "first"));
  EXPECT_EQ(modeOf(path("f")), 0600u);
  put("g", "old content, longer than the new");
  // The umask belongs to the whole process, so it is restored before any assertion can leave the
  // test. Here 0644 & ~027 = 0640.
  mode_t old = ::umask(027);
  auto written = replaceFile(path("g"), "new", ReplaceOptions{0644, false});
  ::umask(old);
  ASSERT_TRUE(written);
  std::ifstream in(path("g"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(modeOf(path("g")), 0640u);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"f", "g"}));  // no temporary left
}

TEST_F(ReplaceFileTest, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  // A folder where the file should be: the rename fails after the write.
  fs::create_directories(path("taken/inner"));
  auto r = replaceFile(path("taken"), "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(path("taken")), std::string::npos) << r.error().Message();
  EXPECT_TRUE(fs::is_directory(path("taken/inner")));
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"taken"}));
  // Unlike makeDirs, replaceFile creates no parent folders.
  EXPECT_FALSE(replaceFile(path("missing/f"), "data"));  // the folder must exist
}

}  // namespace
}  // namespace vestrel
