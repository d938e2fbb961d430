#include "apps/desktop/debug_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vestrel-log-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// A fixed local instant: 09:05:03 and 7.9 ms.
system_clock::time_point at090503_0079() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  auto secs = system_clock::from_time_t(std::mktime(&tm));
  return secs + std::chrono::microseconds(7900);
}

TEST(DiagnosticLogPath, FromTmpdir) {
  struct Case {
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {nullptr, "/tmp/kelvane-desktop.log"},
      {"", "/tmp/kelvane-desktop.log"},
      {"/var/tmp", "/var/tmp/kelvane-desktop.log"},
      {"/var/tmp/", "/var/tmp/kelvane-desktop.log"},
      {"/", "/kelvane-desktop.log"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diagnosticLogPath(c.tmpdir), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
}

TEST(DiagnosticLogFormat, MillisecondsAreTruncated) {
  EXPECT_EQ(formatClockMillis(at090503_0079()), "09:05:03.007");
  std::string stamp = formatRFC3339Local(at090503_0079());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(2026-01-15T09:05:03(Z|[+-]\d\d:\d\d))")))
      << stamp;
}

TEST_F(ScratchDir, BannerThenLinesAndRunsAppend) {
  fs::path file = dir / "kelvane-desktop.log";
  for (int run = 0; run < 2; ++run) {
    DiagnosticLog log(file.string(), at090503_0079);
    log.Write(fmt::format("proxy: {} {} isBackendUp={}", "GET", "/", false));
    log.Write("second");
  }
  std::string content = readFile(file);
  std::regex want(
      R"(\n=== kelvane-desktop start 2026-01-15T09:05:03(Z|[+-]\d\d:\d\d) ===\n)"
      R"(\[09:05:03\.007\] proxy: GET / isBackendUp=false\n\[09:05:03\.007\] second\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(content, m, want)) << content;
  std::string oneRun = m.str();
  EXPECT_EQ(content, oneRun + oneRun);  // the empty line separates the runs

  // Requests of the user's session are in it: readable by the user only.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A decoded request path may hold line breaks and terminal escapes: each message stays one
// line, and nothing in it is taken for a line of its own.
TEST_F(ScratchDir, ControlCharactersAreEscapedSoOneMessageIsOneLine) {
  fs::path file = dir / "kelvane-desktop.log";
  {
    DiagnosticLog log(file.string(), at090503_0079);
    log.Write(std::string("proxy: GET /a\r\n[09:05:03.007] forged\tx\x1b[31m\x7f") + '\0' + "end");
    log.Write("unicode stays: домашка ✓");
  }
  std::string content = readFile(file);
  EXPECT_NE(content.find("] proxy: GET /a\\r\\n[09:05:03.007] forged\\tx\\x1b[31m\\x7f\\x00end\n"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("] unicode stays: домашка ✓\n"), std::string::npos) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4) << content;  // banner: 2
  EXPECT_EQ(escapeControls("plain / path?q=1"), "plain / path?q=1");
}

// Whatever someone left at the log's path: a link is never followed, a FIFO never blocks
// the caller, a directory or device is not written to; logging is then off. An existing
// log of an earlier version, readable by others, is narrowed.
TEST_F(ScratchDir, HostileLogPathsAreNotWrittenThrough) {
  fs::path target = dir / "target";
  { std::ofstream(target) << "untouched"; }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "nowhere", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir / (std::string("log-") + std::to_string(&c - cases));
    c.make(file);
    if (HasFatalFailure()) return;
    // With a reader on the FIFO an open would succeed: keep one, so only the type check
    // stands between the log and the pipe.
    int reader = fs::is_fifo(file) ? ::open(file.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    {
      DiagnosticLog log(file.string());
      log.Write("must not appear");
    }
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0);
      ::close(reader);
    }
  }
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  fs::path old = dir / "old.log";
  { std::ofstream(old) << "an earlier run\n"; }
  fs::permissions(old, fs::perms(0644));
  {
    DiagnosticLog log(old.string());
    log.Write("next");
  }
  struct stat st {};
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(old).rfind("an earlier run\n", 0), 0u);
}

TEST_F(ScratchDir, NoMessageNoFile) {
  fs::path file = dir / "kelvane-desktop.log";
  { DiagnosticLog log(file.string()); }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ScratchDir, MissingDirectoryDisablesLoggingQuietly) {
  fs::path file = dir / "missing" / "kelvane-desktop.log";
  DiagnosticLog log(file.string());
  log.Write("dropped");
  fs::create_directory(dir / "missing");
  log.Write("still dropped: the open is tried once");
  EXPECT_FALSE(fs::exists(file));
}

// The lines of a log file that are not banners, and whether every line is whole.
std::vector<std::string> eventLines(const std::string& content) {
  std::vector<std::string> out;
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line.rfind("===", 0) != 0) out.push_back(line);
  return out;
}

std::uintmax_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Past its limit the file moves to ".1", replacing the older one, and a new file starts
// with a banner: the two files hold the latest lines, whole, and stay near the limit.
TEST_F(ScratchDir, RotatesPastItsLimitKeepingOneOlderFile) {
  fs::path file = dir / "kelvane-desktop.log";
  fs::path older = dir / "kelvane-desktop.log.1";
  constexpr std::uint64_t kLimit = 400;
  DiagnosticLog log(file.string(), at090503_0079, kLimit);
  EXPECT_EQ(log.rotatedPath(), older.string());
  std::vector<std::string> written;
  for (int i = 0; i < 40; ++i) {
    written.push_back(fmt::format("event {:02} {}", i, std::string(60, 'x')));
    log.Write(written.back());
    ASSERT_LE(fs::file_size(file), kLimit) << "after line " << i;
  }
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), kLimit);
  std::string olderContent = readFile(older);
  std::string current = readFile(file);
  EXPECT_EQ(current.rfind("\n=== kelvane-desktop continues 2026-01-15T09:05:03", 0), 0u) << current;
  EXPECT_EQ(olderContent.rfind("\n=== kelvane-desktop continues ", 0), 0u)
      << "the first file's .1 was replaced by a later one: " << olderContent;

  // Nothing between the two files is lost, and the first lines are gone with the first file.
  std::vector<std::string> kept = eventLines(olderContent);
  for (const auto& line : eventLines(current)) kept.push_back(line);
  ASSERT_FALSE(kept.empty());
  std::vector<std::string> tail(written.end() - static_cast<std::ptrdiff_t>(kept.size()),
                                written.end());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i], "[09:05:03.007] " + tail[i]) << i;
  EXPECT_LT(kept.size(), written.size());
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(older), 0600u);
}

// A log left past the limit (by an earlier version, which never rotated) is set aside at
// the first line, not appended to.
TEST_F(ScratchDir, OversizedLogFromAnEarlierRunIsSetAsideAtOpen) {
  fs::path file = dir / "kelvane-desktop.log";
  fs::path older = dir / "kelvane-desktop.log.1";
  const std::string big(1000, 'o');
  { std::ofstream(file) << big; }
  { std::ofstream(older) << "much older\n"; }
  {
    DiagnosticLog log(file.string(), at090503_0079, 500);
    log.Write("first of this run");
  }
  EXPECT_EQ(readFile(older), big);
  std::string current = readFile(file);
  EXPECT_EQ(current.rfind("\n=== kelvane-desktop start ", 0), 0u) << current;
  EXPECT_EQ(eventLines(current), std::vector<std::string>{"[09:05:03.007] first of this run"});
}

// When ".1" cannot be replaced (a folder stands there), the file is emptied instead: the
// bound holds, nothing at ".1" is touched. A link at ".1" is replaced, never written through.
// A log deleted while the app runs is started anew at the next rotation.
TEST_F(ScratchDir, RotationNeverWritesThroughWhatStandsAtTheOlderName) {
  fs::path file = dir / "kelvane-desktop.log";
  fs::path older = dir / "kelvane-desktop.log.1";
  fs::path target = dir / "target";
  { std::ofstream(target) << "untouched"; }
  const std::string line(80, 'y');
  {
    fs::create_directory(older);
    DiagnosticLog log(file.string(), at090503_0079, 300);
    for (int i = 0; i < 20; ++i) log.Write(line);
    EXPECT_LE(fs::file_size(file), 300u);
    EXPECT_TRUE(fs::is_directory(older));
    EXPECT_TRUE(fs::is_empty(older));
    EXPECT_EQ(eventLines(readFile(file)).back(), "[09:05:03.007] " + line);
  }
  fs::remove_all(older);
  fs::remove(file);
  {
    fs::create_symlink(target, older);
    DiagnosticLog log(file.string(), at090503_0079, 300);
    for (int i = 0; i < 5; ++i) log.Write(line);
    EXPECT_EQ(readFile(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(older));
    EXPECT_EQ(modeOf(older), 0600u);

    fs::remove(file);
    for (int i = 0; i < 5; ++i) log.Write(line);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(eventLines(readFile(file)).back(), "[09:05:03.007] " + line);
    EXPECT_EQ(modeOf(file), 0600u);
  }
}

TEST_F(ScratchDir, ConcurrentLinesStayWhole) {
  fs::path file = dir / "kelvane-desktop.log";
  DiagnosticLog log(file.string());
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) log.Write(fmt::format("t{} {}", t, payload));
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(readFile(file));
  std::string line;
  int count = 0;
  std::regex whole(R"(\[\d\d:\d\d:\d\d\.\d{3}\] t\d x{300})");
  while (std::getline(lines, line)) {
    if (line.empty() || line.rfind("===", 0) == 0) continue;
    EXPECT_TRUE(std::regex_match(line, whole)) << line.substr(0, 80);
    ++count;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace vestrel::desktop
