#include "apps/desktop/jar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http/url.h"
#include "tests/support/files.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The arguments are read as UTC whatever TZ says, because sys_days counts days from the epoch with
// no zone. Tests may therefore switch TZ without moving their instants.
http::SysTime utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  std::chrono::sys_days day{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  return http::SysTime(day) + hours(hh) + std::chrono::minutes(mm) + seconds(ss);
}

// The dates in the Expires lines and JSON samples below are chosen around this instant, some a
// second before or after it. Moving it turns kept cookies into expired ones.
const http::SysTime t0 = utc(2026, 3, 1, 10);  // Sun, 01 Mar 2026 10:00:00 GMT

// All lines go to the jar in one Store call, as one response would. To test what a later response
// does to an earlier one, call this twice.
void store(SessionJar& jar, const std::vector<std::string>& lines) {
  jar.Store(http::ParseSetCookies(lines));
}

// What For gives, as "name=value" in the order given.
std::vector<std::string> sent(SessionJar& jar, std::string_view path) {
  std::vector<std::string> out;
  // A lookup is not a plain read: For also removes the cookies it finds expired, so calling sent
  // can change what the next save writes.
  for (const auto& c : jar.For(path)) {
    EXPECT_TRUE(c.Path.empty() && c.MaxAge == 0 && !c.Expires) << "only name and value are set";
    out.push_back(c.Name + "=" + c.Value);
  }
  return out;
}

// The stream is a temporary, so the content is flushed and the file closed by the end of the
// statement, and a jar opened next sees all of it. Failures are not reported here.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The mask 07777 keeps the set-id and sticky bits too, so comparing with 0600 or 0700 also fails
// if one of those is set. If stat fails, the test is marked failed and 0 is returned.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets (or, with nullptr, unsets) an environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // An empty old_ means the variable was not set, and it is unset again. A variable that was set
  // to an empty string gets that empty string back.
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
    // The C library's time functions may go on using the zone they read earlier; tzset makes them
    // read TZ again. It runs on restoring as well, since the destructor also goes through set.
    if (std::string_view(name_) == "TZ") tzset();
  }
  // Holds the caller's pointer, not a copy, so the name must outlive the object. The tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Relies on the member order of storedCookie: name, value, path, expiry. Leaving out the expiry
// describes a session cookie.
storedCookie entry(std::string name, std::string value, std::string path,
                   std::optional<http::OffsetTime> expires = std::nullopt) {
  return {std::move(name), std::move(value), std::move(path), expires};
}

// ---------------------------------------------------------------------------------------
// Storing and deleting, with a jar in memory and a fixed clock.

TEST(SessionJarStoreTest, Rules) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // an earlier response
    std::vector<std::string> lines;
    const char* path;
    std::vector<std::string> want;
  };
  // The clock stands at 10:00:00, so an Expires of 09:59:59 or 10:00:00 deletes and 10:00:01
  // keeps. As the clock does not move, a case shows whether a cookie is sent but not when it would
  // end; the session file tests look at the expiry itself.
  const std::vector<Case> cases = {
      {"attribute names in any case", {}, {"a=1; PATH=/x; MAX-AGE=60"}, "/x/y", {"a=1"}},
      {"Path limits where it is sent", {}, {"a=1; PATH=/x; MAX-AGE=60"}, "/", {}},
      {"no Path means / (not the request's folder)", {}, {"a=1"}, "/deep/er", {"a=1"}},
      {"relative Path means /", {}, {"a=1; Path=api"}, "/other", {"a=1"}},
      {"Max-Age 0 deletes", {"a=1"}, {"a=2; Max-Age=0"}, "/", {}},
      {"negative Max-Age deletes", {"a=1"}, {"a=2; Max-Age=-1"}, "/", {}},
      {"Max-Age with a leading zero: a session cookie", {}, {"a=2; Max-Age=010"}, "/", {"a=2"}},
      {"empty value deletes", {"a=1"}, {"a="}, "/", {}},
      {"empty quoted value deletes", {"a=1"}, {"a=\"\""}, "/", {}},
      {"quoted value stored without quotes", {}, {"a=\"x\""}, "/", {"a=x"}},
      {"past Expires deletes", {"a=1"}, {"a=2; Expires=Sun, 01 Mar 2026 09:59:59 GMT"}, "/", {}},
      {"Expires exactly now deletes",
       {"a=1"},
       {"a=2; Expires=Sun, 01 Mar 2026 10:00:00 GMT"},
       "/",
       {}},
      {"Expires a second later is kept",
       {},
       {"a=2; Expires=Sun, 01 Mar 2026 10:00:01 GMT"},
       "/",
       {"a=2"}},
      {"Max-Age wins over a past Expires",
       {},
       {"a=1; Max-Age=3600; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
       "/",
       {"a=1"}},
      {"Max-Age 0 wins over a future Expires",
       {"a=1"},
       {"a=1; Max-Age=0; Expires=Fri, 31 Dec 9999 23:59:59 GMT"},
       "/",
       {}},
      {"garbage Expires: a session cookie", {}, {"a=1; Expires=soon"}, "/", {"a=1"}},
      {"a deletion needs the same path", {"a=1; Path=/x"}, {"a=1; Max-Age=0"}, "/x", {"a=1"}},
      {"the same name and path replace, whatever the Domain",
       {"a=1; Domain=one.example"},
       {"a=2; Domain=two.example"},
       "/",
       {"a=2"}},
      {"same name, two paths: both sent, longer path first",
       {},
       {"a=1; Path=/", "a=2; Path=/api"},
       "/api/x",
       {"a=2", "a=1"}},
      {"the later line of one response wins", {}, {"a=1", "a=2"}, "/", {"a=2"}},
      {"deleted and set again in one response", {"a=1"}, {"a=x; Max-Age=0", "a=3"}, "/", {"a=3"}},
      {"huge Max-Age is kept", {}, {"a=1; Max-Age=99999999999999999999"}, "/", {"a=1"}},
      {"lines that do not parse are skipped", {}, {"junk", "a=1"}, "/", {"a=1"}},
  };
  // Each case gets a fresh jar, so no cookie carries over. ElementsAreArray compares the order as
  // well, which the case with two paths needs: for /api/x the cookie of /api must come before the
  // one of /.
  for (const auto& c : cases) {
    auto jar = OpenSessionJar("", [] { return t0; });
    store(*jar, c.before);
    store(*jar, c.lines);
    EXPECT_THAT(sent(*jar, c.path), ElementsAreArray(c.want)) << c.name;
  }
}

// A cookie path matches when it equals the request path, or when it is a prefix of it that ends in
// a slash or is followed by one. So /api covers /api/x but not /apix, where the next character is
// x, and /api/ does not cover the shorter /api. Case matters.
TEST(SessionJarForTest, PathMatching) {
  struct Case {
    const char* cookiePath;
    const char* requestPath;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"/api", "/api", true},    {"/api", "/api/", true},   {"/api", "/api/x", true},
      {"/api", "/apix", false},  {"/api", "/", false},      {"/api", "/API", false},
      {"/api/", "/api/", true},  {"/api/", "/api/x", true}, {"/api/", "/api", false},
      {"/api/", "/apix", false}, {"/", "/", true},          {"/", "/apix/y", true},
      {"/a/b", "/a", false},     {"/a/b", "/a/b/c", true},  {"/a/b", "/a/bc", false},
  };
  for (const auto& c : cases) {
    auto jar = OpenSessionJar("", [] { return t0; });
    store(*jar, {std::string("a=1; Path=") + c.cookiePath});
    EXPECT_EQ(sent(*jar, c.requestPath).size(), c.sent ? 1u : 0u)
        << c.cookiePath << " for " << c.requestPath;
  }
}

TEST(SessionJarForTest, ExpiresAtExactlyItsInstantAndIsRemoved) {
  // The odd 123 ns show that the expiry keeps the clock's fraction. Were it cut to whole seconds,
  // the cookie would end at t0 plus 10 s, and the lookup at t0 plus 10 s and 122 ns would already
  // find nothing.
  http::SysTime now = t0 + nanoseconds(123);
  auto jar = OpenSessionJar("", [&] { return now; });
  store(*jar, {"a=1; Max-Age=10"});
  now = t0 + nanoseconds(123) + seconds(10) - nanoseconds(1);
  EXPECT_THAT(sent(*jar, "/"), ElementsAre("a=1"));
  now += nanoseconds(1);
  EXPECT_THAT(sent(*jar, "/"), IsEmpty());
  now = t0;  // it was removed, not just hidden
  EXPECT_THAT(sent(*jar, "/"), IsEmpty());
}

// ---------------------------------------------------------------------------------------
// The session file.

class SessionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/vestrel-jar-XXXXXX";
    dir = mkdtemp(tmpl);
    // The Vestrel folder is not created here, so the first save of a test has to make it.
    file = dir / "Vestrel" / "session.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every call builds a new jar over the same file. The clock reads the fixture's now at each use,
  // so a test can move time after opening; the jar must not outlive the fixture.
  std::unique_ptr<SessionJar> open() {
    return OpenSessionJar(file.string(), [this] { return now; });
  }
  // Names in the file, in the file's order.
  std::vector<std::string> namesInFile() {
    auto entries = decodeSessionFile(testing::ReadFile(file));
    EXPECT_TRUE(entries.has_value()) << testing::ReadFile(file);
    std::vector<std::string> out;
    // When the file does not decode, the failure is already recorded above, and the empty list
    // lets the caller's comparison fail normally instead of reading a missing value.
    for (const auto& e : entries.value_or(std::vector<storedCookie>{})) out.push_back(e.Name);
    return out;
  }

  // Expiries from Max-Age are written in local time, so the zone is pinned to make the expected
  // text the same on each machine. A test may put another ScopedEnv on top; this one comes back
  // when that one ends.
  ScopedEnv zone{"TZ", "UTC0"};
  fs::path dir;
  fs::path file;
  http::SysTime now = t0;
};

TEST_F(SessionFileTest, TheExampleByteForByte) {
  now = utc(2026, 2, 1);
  store(*open(), {"lang=ru; Path=/; Expires=Sun, 01 Mar 2026 10:00:00 GMT; HttpOnly"});
  std::string content = testing::ReadFile(file);
  EXPECT_EQ(content,
            R"([{"name":"lang","value":"ru","path":"/","expires":"2026-03-01T10:00:00Z"}])");
  EXPECT_EQ(content.size(), 74u);
}

// A cookie pages may see says so; read back, it is one again, and one without the member
// (a file of an earlier version) is one no page sees.
TEST_F(SessionFileTest, CookiesPagesMaySeeSaySo) {
  now = utc(2026, 2, 1);
  store(*open(), {"lang=ru; Path=/; Expires=Sun, 01 Mar 2026 10:00:00 GMT"});
  std::string content = testing::ReadFile(file);
  EXPECT_EQ(
      content,
      R"([{"name":"lang","value":"ru","path":"/","expires":"2026-03-01T10:00:00Z","page":true}])");
  auto back = decodeSessionFile(content);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].Page);
  auto old = decodeSessionFile(R"([{"name":"sid","value":"x","path":"/","expires":null}])");
  ASSERT_TRUE(old);
  EXPECT_FALSE((*old)[0].Page);
}

// What the web view holds of the cookies pages may see replaces the jar's; the others stay,
// and a page can neither replace nor see them.
TEST_F(SessionFileTest, PageCookiesFollowTheWebView) {
  now = utc(2026, 2, 1);
  auto jar = open();
  int changes = 0;
  jar->OnAccountChange([&](const std::string&) { ++changes; });
  store(*jar, {"sid=s; Path=/; Max-Age=3600; HttpOnly", "theme=dark; Path=/; Max-Age=3600"});
  EXPECT_EQ(changes, 1);
  const auto expiry = http::OffsetTime{utc(2026, 3, 1), std::chrono::seconds(0)};
  jar->ReplacePageCookies({{"mine", "1", "/", expiry, true}, {"sid", "forged", "/", {}, true}});
  EXPECT_EQ(changes, 1) << "a page's cookie is no change of session";
  auto hidden = jar->HiddenFor("/");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(hidden[0].Value, "s");
  auto page = jar->PageCookies();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Name, "mine");  // theme left the web view, so the jar
  EXPECT_NE(testing::ReadFile(file).find(R"("name":"mine")"), std::string::npos);
}

TEST_F(SessionFileTest, MaxAgeExpiryIsLocalTimeWithTheClocksFraction) {
  now = t0 + nanoseconds(250'000'000);
  // The clock reads 10:00:00.25 UTC and Max-Age adds an hour, giving 11:00:00.25Z. A POSIX TZ
  // value has its sign reversed, so MSK-3 lies three hours east of UTC and the same instant is
  // written as 14:00:00.25+03:00. The Expires of 1970 loses to Max-Age and appears nowhere.
  for (auto [tz, want] : {std::pair{"MSK-3", "2026-03-01T14:00:00.25+03:00"},
                          std::pair{"UTC0", "2026-03-01T11:00:00.25Z"}}) {
    ScopedEnv local("TZ", tz);
    store(*open(), {"a=1; Max-Age=3600; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
    EXPECT_THAT(testing::ReadFile(file),
                ::testing::HasSubstr(std::string("\"expires\":\"") + want + "\""))
        << tz;
  }
}

TEST_F(SessionFileTest, HugeMaxAgeIsHeldAtTheClocksLastSecond) {
  // The number does not fit in 64 bits, so it must be capped and not wrap into the past, which
  // would delete the cookie. The expected time is the last whole second that a signed 64-bit count
  // of nanoseconds since 1970 can hold.
  store(*open(), {"a=1; Max-Age=99999999999999999999"});
  EXPECT_THAT(testing::ReadFile(file),
              ::testing::HasSubstr("\"expires\":\"2262-04-11T23:47:16Z\""));
  // Reopening one second before the limit shows that the capped expiry also reads back from the
  // file as a time still to come.
  now = http::LatestTime() - seconds(1);
  EXPECT_THAT(sent(*open(), "/"), ElementsAre("a=1"));
}

TEST_F(SessionFileTest, OnlyCookiesWithAnExpirySurviveARestart) {
  store(*open(), {"s=session", "p=persistent; Max-Age=60",
                  "e=expires; Expires=Mon, 02 Mar 2026 "
                  "00:00:00 GMT"});
  // The session cookie s is left out when the file is written, not filtered on loading: it is
  // already missing from the file here.
  EXPECT_THAT(namesInFile(), UnorderedElementsAreArray({"p", "e"}));
  EXPECT_THAT(sent(*open(), "/"), UnorderedElementsAreArray({"p=persistent", "e=expires"}));
}

TEST_F(SessionFileTest, EveryStoreWritesTheFileButAnEmptyOneDoesNot) {
  auto jar = open();
  // A response without cookies must not create the file. From here on each Store with a cookie
  // line writes, even if the jar's content stays the same, so a file deleted from outside comes
  // back with the next one.
  jar->Store({});
  EXPECT_FALSE(fs::exists(file));
  store(*jar, {"gone=; Max-Age=0"});  // changes nothing, still saved
  EXPECT_EQ(testing::ReadFile(file), "[]");
  store(*jar, {"p=1; Max-Age=60"});
  fs::remove(file);
  store(*jar, {"p=1; Max-Age=60"});  // the same content again
  EXPECT_THAT(namesInFile(), ElementsAre("p"));
  store(*jar, {"p=; Max-Age=0"});
  EXPECT_EQ(testing::ReadFile(file), "[]");
}

TEST_F(SessionFileTest, AnExpiryAtExactlyNowIsNotStored) {
  auto jar = open();
  store(*jar, {"a=1; Expires=Sun, 01 Mar 2026 10:00:00 GMT",
               "b=2; Expires=Sun, 01 Mar 2026 10:00:01 GMT"});
  EXPECT_THAT(namesInFile(), ElementsAre("b"));
}

TEST_F(SessionFileTest, AnExpiredEntryIsWrittenAgainUntilForRemovesIt) {
  auto jar = open();
  // The cookie short ends at t0 plus 10 s and the clock then moves to plus 20 s. The next Store
  // still writes it, the lookup drops it from memory but leaves the file alone, and only the Store
  // after that writes a file without it. The cookie other has no expiry and so never shows up in
  // the file.
  store(*jar, {"short=1; Max-Age=10", "long=2; Max-Age=1000"});
  now += seconds(20);
  store(*jar, {"other=3"});  // Store does not look at entries it is not given
  EXPECT_THAT(namesInFile(), UnorderedElementsAreArray({"short", "long"}));
  EXPECT_THAT(sent(*jar, "/"), UnorderedElementsAreArray({"long=2", "other=3"}));
  EXPECT_THAT(namesInFile(), UnorderedElementsAreArray({"short", "long"})) << "For never saves";
  store(*jar, {"other=4"});
  EXPECT_THAT(namesInFile(), ElementsAre("long"));
}

TEST_F(SessionFileTest, ExpiredEntriesAreLoadedAndDroppedByTheFirstFor) {
  writeFile(file, R"([{"name":"old","value":"1","path":"/","expires":"2026-03-01T09:59:59Z"},)"
                  R"({"name":"new","value":"2","path":"/","expires":"2026-03-01T10:00:01Z"}])");
  auto jar = open();
  EXPECT_THAT(sent(*jar, "/"), ElementsAre("new=2"));
  // Deleting a cookie the jar does not hold is a way to force a save: it changes nothing in memory
  // but writes out what the jar has now.
  store(*jar, {"x=; Max-Age=0"});
  EXPECT_THAT(namesInFile(), ElementsAre("new"));
}

TEST_F(SessionFileTest, EscapedCharactersReadBackUnchanged) {
  const std::vector<std::string> values = {"a&b", "<script>", "x\xE2\x80\xA8y\xE2\x80\xA9z",
                                           "\xD0\xBF\xD1\x80\xD0\xB8"};
  std::vector<std::string> lines;
  std::vector<std::string> want;
  for (size_t i = 0; i < values.size(); ++i) {
    lines.push_back("c" + std::to_string(i) + "=" + values[i] + "; Max-Age=60");
    want.push_back("c" + std::to_string(i) + "=" + values[i]);
  }
  store(*open(), lines);
  std::string content = testing::ReadFile(file);
  for (const char* escape : {"\\u0026", "\\u003c", "\\u003e", "\\u2028", "\\u2029"})
    EXPECT_THAT(content, ::testing::HasSubstr(escape));
  EXPECT_EQ(content.find_first_of("<>&"), std::string::npos) << content;
  EXPECT_EQ(content.find("\xE2\x80\xA8"), std::string::npos) << content;
  EXPECT_THAT(sent(*open(), "/"), UnorderedElementsAreArray(want));
}

TEST_F(SessionFileTest, AFileThatDoesNotDecodeGivesAnEmptyJarAndIsReplaced) {
  // One entry that does not decode rejects the whole file, so the valid cookie named good is not
  // loaded either, and the next save overwrites it.
  writeFile(file, R"([{"name":"good","value":"1","path":"/","expires":"2027-01-01T00:00:00Z"},)"
                  R"({"name":"bad","value":"2","path":"/","expires":"next year"}])");
  auto jar = open();
  EXPECT_THAT(sent(*jar, "/"), IsEmpty());
  store(*jar, {"n=1; Max-Age=60"});
  EXPECT_THAT(namesInFile(), ElementsAre("n"));
}

TEST_F(SessionFileTest, AnEntryWithoutExpiryIsLoadedAsASessionCookie) {
  // The two entries named p share name and path, so the later one wins, just as with two
  // Set-Cookie lines. The entry s is sent, but having no expiry it is missing from the next save.
  writeFile(file, R"([{"name":"s","value":"1","path":"/"},)"
                  R"({"name":"p","value":"old","path":"/","expires":"2027-01-01T00:00:00Z"},)"
                  R"({"name":"p","value":"new","path":"/","expires":"2027-01-01T00:00:00Z"}])");
  auto jar = open();
  EXPECT_THAT(sent(*jar, "/"), UnorderedElementsAreArray({"s=1", "p=new"}));
  store(*jar, {"x=; Max-Age=0"});
  EXPECT_THAT(namesInFile(), ElementsAre("p"));
}

TEST_F(SessionFileTest, FolderIs0700AndFileIs0600) {
  // Under umask 022 a folder made with mode 0777 ends up 0755 and a file made with 0666 ends up
  // 0644. Finding 0700 and 0600 therefore shows that the save asks for the narrow modes itself.
  // The old mask returns before the checks because it applies to the whole process.
  const mode_t oldMask = ::umask(022);
  // Three levels are missing here, to show that the parents made along the way are as private as
  // the last folder.
  file = dir / "a" / "b" / "Vestrel" / "session.json";
  store(*open(), {"p=secret; Max-Age=60"});
  ::umask(oldMask);
  EXPECT_EQ(modeOf(file), 0600u);
  for (const fs::path& folder : {dir / "a", dir / "a" / "b", dir / "a" / "b" / "Vestrel"})
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
}

// Whatever an earlier run or another program left at a temporary path beside the file
// never stops a save and never gets into it; a save that cannot finish leaves nothing.
TEST_F(SessionFileTest, LeftoversBesideTheFileNeverStopASave) {
  const fs::path folder = file.parent_path();
  fs::create_directories(folder / "session.json.tmp" / "full");       // a folder where a file was
  fs::create_symlink(dir / "nowhere", folder / "session.json.lock");  // dangling
  fs::create_directories(folder / "session.json.AbC123");
  store(*open(), {"p=secret; Max-Age=60"});
  EXPECT_THAT(namesInFile(), ElementsAre("p"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "the link was followed";
  EXPECT_TRUE(fs::is_directory(folder / "session.json.AbC123"));

  // With the lock to itself, a save clears the half-written files of saves that were cut off
  // (a killed process); nothing else of the folder.
  fs::remove(folder / "session.json.lock");
  // This name is the session file's name, a dot and six characters, so the save takes it for one
  // of its own leftovers and deletes it. The next file has another prefix and must stay, as must
  // the folder whose name fits the pattern.
  writeFile(folder / "session.json.Zz9yX8", "half of a cut-off save");
  writeFile(folder / "other.json.Zz9yX8", "not ours");
  store(*open(), {"p=secret; Max-Age=60"});
  EXPECT_FALSE(fs::exists(folder / "session.json.Zz9yX8"));
  EXPECT_TRUE(fs::exists(folder / "other.json.Zz9yX8"));
  EXPECT_TRUE(fs::is_directory(folder / "session.json.AbC123"));
  fs::remove(folder / "other.json.Zz9yX8");

  // A folder where the session file belongs makes the rename fail: the file stays as it
  // was (here: none) and no temporary file is left behind.
  fs::remove(file);
  // A file inside makes session.json a folder that is not empty, and rename cannot put a regular
  // file over a folder.
  writeFile(file / "keep", "");
  store(*open(), {"p=secret; Max-Age=60"});
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("session.json", "session.json.tmp",
                                                     "session.json.lock", "session.json.AbC123"));
}

// Only a regular file of at most 1 MB is a session file; anything else at its path gives an
// empty jar at once (a FIFO must not hang start-up, a link to /dev/zero must not fill
// memory), and the first save puts a proper file in its place where it can.
TEST_F(SessionFileTest, HostileSessionFilesGiveAnEmptyJar) {
  // The entry expires in 2030, well after the test clock, so an empty jar below means the file was
  // refused and not that its cookie had run out.
  const std::string valid =
      "[{\"name\":\"sid\",\"value\":\"1\",\"path\":\"/\",\"expires\":\"2030-01-01T00:00:00Z\"}]";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool replaced;  // whether the next save puts the jar's file there
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true},
      {"link to a valid file",
       [&](const fs::path& p) {
         // The link's target would load without trouble as a plain file, so only the refusal to
         // follow a link can make the jar empty.
         writeFile(p.string() + ".real", valid);
         fs::create_symlink(p.string() + ".real", p);
       },
       true},
      {"directory", [](const fs::path& p) { fs::create_directories(p / "x"); }, false},
      {"over 1 MB",
       [&](const fs::path& p) {
         std::string big = valid;
         // Pads with spaces before the closing bracket up to 2^20 + 1 = 1048577 bytes. White space
         // there is valid JSON, so the size is the only ground for refusing the file.
         big.insert(big.size() - 1, std::string((1 << 20) - big.size() + 1, ' '));
         writeFile(p, big);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(file.parent_path());
    c.make(file);
    // An ASSERT inside the lambda leaves only the lambda, so a failed setup has to be noticed here
    // to stop the test.
    if (::testing::Test::HasFatalFailure()) return;
    auto jar = open();
    EXPECT_THAT(sent(*jar, "/"), IsEmpty());
    store(*jar, {"n=1; Max-Age=60"});
    if (c.replaced) {
      // symlink_status looks at the path itself, so a link still standing there would fail the
      // check even if it led to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_THAT(namesInFile(), ElementsAre("n"));
    }
  }
  // At exactly 1 MB the file is still read.
  fs::remove_all(dir);
  std::string exact = valid;
  exact.insert(exact.size() - 1, std::string((1 << 20) - exact.size(), ' '));
  ASSERT_EQ(exact.size(), size_t{1} << 20);
  writeFile(file, exact);
  EXPECT_THAT(sent(*open(), "/"), ElementsAre("sid=1"));
}

// Two writers of one session file (two copies of the app, before the second hands over)
// each rewrite it whole; a reader meanwhile sees one writer's file or the other's, never a
// mix, and the last save is the file.
TEST_F(SessionFileTest, TwoWritersNeverTearTheFile) {
  // Both jars are opened before the file exists, so each knows only its own cookie and each save
  // holds exactly one entry. The reader depends on this: any other number counts as torn.
  auto a = open();
  auto b = open();
  constexpr int kSaves = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, missing{0}, reads{0};
  auto hammer = [](SessionJar& jar, std::string name) {
    for (int i = 0; i < kSaves; ++i) {
      // The value grows from 100 to 5000 bytes and drops back to 100 every 50 saves. Writing a
      // short file over a long one in place would leave the old tail behind, which the reader
      // would fail to decode.
      store(jar, {name + "=" + std::string(static_cast<size_t>(i % 50 + 1) * 100, 'v') +
                  "; Max-Age=60"});
    }
  };
  // The first save exists before the reader starts, so a missing file is a fault.
  store(*a, {"a=0; Max-Age=60"});
  std::thread reader([&] {
    while (!done) {
      std::string content = testing::ReadFile(file);
      if (content.empty()) {
        if (fs::exists(file)) ++torn;  // an empty file is a torn one
        ++missing;
        continue;
      }
      ++reads;
      auto entries = decodeSessionFile(content);
      if (!entries || entries->size() != 1) ++torn;
    }
  });
  std::thread ta(hammer, std::ref(*a), "a");
  std::thread tb(hammer, std::ref(*b), "b");
  ta.join();
  tb.join();
  // Set after both writers have joined, so the reader runs for as long as there are saves to
  // watch.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(missing, 0) << "the file vanished between saves";
  store(*b, {"b=last; Max-Age=60"});
  EXPECT_THAT(sent(*open(), "/"), ElementsAre("b=last"));
  // Nothing but the file and its lock remain.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("session.json", "session.json.lock"));
}

TEST_F(SessionFileTest, AJarThatCannotSaveStillWorksInMemory) {
  // A regular file named Vestrel keeps the folder from being created, so the save has to fail.
  // Store gives the caller no sign of it, and the cookie stays usable in memory.
  writeFile(dir / "Vestrel", "a file where the folder should be");
  auto jar = open();
  store(*jar, {"p=1; Max-Age=60"});
  EXPECT_THAT(sent(*jar, "/"), ElementsAre("p=1"));
  EXPECT_EQ(testing::ReadFile(dir / "Vestrel"), "a file where the folder should be");
}

TEST(SessionJarTest, AnEmptyPathNeverWrites) {
  char tmpl[] = "/tmp/vestrel-jar-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  const fs::path cwd = fs::current_path();
  // Working from an empty scratch folder makes a stray write visible: a file created under a
  // relative name would land there. The old folder is restored before the scratch one is deleted.
  fs::current_path(dir);
  auto jar = OpenSessionJar("", [] { return t0; });
  store(*jar, {"p=1; Max-Age=60"});
  EXPECT_TRUE(fs::is_empty(dir));
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// The file format on its own.

TEST(SessionFileFormatTest, Encoding) {
  EXPECT_EQ(encodeSessionFile({}), "[]");
  const http::OffsetTime at{t0 + nanoseconds(120'000'000), hours(3)};
  EXPECT_EQ(
      encodeSessionFile({entry("q\"b\\n\n\r\t\x01\x1f\x7f", "<>&\xE2\x80\xA8\xE2\x80\xA9",
                               "/\xFF\xC0\x80 ok \xD0\xBF \xE2\x82", at),
                         entry("s", "", "", std::nullopt)}),
      "[{\"name\":\"q\\\"b\\\\n\\n\\r\\t\\u0001\\u001f\x7f\","
      "\"value\":\"\\u003c\\u003e\\u0026\\u2028\\u2029\","
      "\"path\":\"/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok \xD0\xBF \xEF\xBF\xBD\xEF\xBF\xBD\","
      "\"expires\":\"2026-03-01T13:00:00.12+03:00\"},"
      "{\"name\":\"s\",\"value\":\"\",\"path\":\"\",\"expires\":null}]");
}

TEST(SessionFileFormatTest, Decoding) {
  const http::OffsetTime z{t0, seconds(0)};
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::vector<storedCookie>> want;  // none: does not decode
  };
  // Missing or null members are tolerated, but a member of the wrong type, a null element or text
  // after the array rejects everything. The zero time is recognised by its instant, not its
  // spelling: 02:00 at +02:00 is the same moment as 00:00Z and also means no expiry.
  const std::vector<Case> cases = {
      {"null", "null", std::vector<storedCookie>{}},
      {"empty array with white space", " \n\t[ ]\r\n", std::vector<storedCookie>{}},
      {"one entry", R"([{"name":"a","value":"1","path":"/","expires":"2026-03-01T10:00:00Z"}])",
       std::vector{entry("a", "1", "/", z)}},
      {"members in any order, unknown ones ignored",
       R"([{"x":[1,{}],"expires":"2026-03-01T10:00:00Z","path":"/","value":"1","name":"a"}])",
       std::vector{entry("a", "1", "/", z)}},
      {"missing members left empty", R"([{}])", std::vector{entry("", "", "")}},
      {"null members left empty", R"([{"name":null,"value":null,"path":null,"expires":null}])",
       std::vector{entry("", "", "")}},
      {"the zero time means none",
       R"([{"name":"a","value":"1","path":"/","expires":"0001-01-01T00:00:00Z"}])",
       std::vector{entry("a", "1", "/")}},
      {"the zero time in another zone too",
       R"([{"name":"a","value":"1","path":"/","expires":"0001-01-01T02:00:00+02:00"}])",
       std::vector{entry("a", "1", "/")}},
      {"fraction and offset kept",
       R"([{"name":"a","value":"1","path":"/","expires":"2026-03-01T13:00:00.5+03:00"}])",
       std::vector{
           entry("a", "1", "/", http::OffsetTime{t0 + nanoseconds(500'000'000), hours(3)})}},
      {"escapes decoded", R"([{"name":"\u003c\u0026\"","value":"\u2028","path":"/"}])",
       std::vector{entry("<&\"", "\xE2\x80\xA8", "/")}},
      {"not JSON", "session", std::nullopt},
      {"empty file", "", std::nullopt},
      {"cut short", R"([{"name":"a")", std::nullopt},
      {"an object at the top", R"({"name":"a"})", std::nullopt},
      {"a string at the top", R"("[]")", std::nullopt},
      {"an element that is a number", "[1]", std::nullopt},
      {"an element that is null", "[null]", std::nullopt},
      {"a name that is a number", R"([{"name":1}])", std::nullopt},
      {"a value that is true", R"([{"value":true}])", std::nullopt},
      {"expires as a number", R"([{"expires":1772359200}])", std::nullopt},
      {"expires that does not parse", R"([{"expires":"2026-03-01 10:00:00"}])", std::nullopt},
      {"more data after the array", "[][]", std::nullopt},
      {"text after the array", "[] x", std::nullopt},
      {"a byte order mark", "\xEF\xBB\xBF[]", std::nullopt},
      {"invalid UTF-8 in a string", "[{\"name\":\"\xFF\"}]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeSessionFile(c.content);
    // Must be an ASSERT: if only one side held a value, the comparison below would read an
    // optional that is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(SessionFileFormatTest, RoundTrip) {
  // Covers the edges: a single nanosecond, an offset west of UTC, and the latest time at +14:00,
  // whose local reading lies 14 hours beyond the last instant the clock type can hold. The path
  // without a slash stays as it is, because the format does not apply the rule that turns a
  // relative Path into /.
  const std::vector<storedCookie> entries = {
      entry("a", "x&y<z>\xE2\x80\xA8\"\\", "/api/", http::OffsetTime{t0, seconds(0)}),
      entry("b", "", "relative", http::OffsetTime{t0 + nanoseconds(1), -hours(5)}),
      entry("c", "\xD0\xBF", "/", http::OffsetTime{http::LatestTime(), hours(14)}),
  };
  auto got = decodeSessionFile(encodeSessionFile(entries));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, entries);
}

// ---------------------------------------------------------------------------------------

TEST(DefaultSessionPathTest, FromTheEnvironment) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* want;  // nullptr: fails
  };
#if defined(__APPLE__)
  // On macOS the path comes from HOME alone, so XDG_CONFIG_HOME is set in these cases to show that
  // it has no effect.
  const std::vector<Case> cases = {
      {"home", "/x/conf", "/Users/u", "/Users/u/Library/Application Support/Vestrel/session.json"},
      {"no home", "/x/conf", nullptr, nullptr},
  };
#else
  // XDG_CONFIG_HOME counts only if it is an absolute path; a relative or empty value falls back to
  // .config under HOME. An empty HOME fails with the same message as an unset one.
  const std::vector<Case> cases = {
      {"absolute XDG_CONFIG_HOME", "/x/conf", "/home/u", "/x/conf/Vestrel/session.json"},
      {"absolute XDG_CONFIG_HOME needs no home", "/x/conf", nullptr,
       "/x/conf/Vestrel/session.json"},
      {"relative XDG_CONFIG_HOME is ignored", "conf", "/home/u",
       "/home/u/.config/Vestrel/session.json"},
      {"home with a trailing slash", nullptr, "/home/u/", "/home/u/.config/Vestrel/session.json"},
      {"home is the root", "", "/", "/.config/Vestrel/session.json"},
      {"home empty", nullptr, "", nullptr},
      {"home unset", "conf", nullptr, nullptr},
  };
#endif
  for (const auto& c : cases) {
    // Both variables are set or unset in each case, so the machine's own values cannot leak in.
    // They are restored at the end of each pass.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = DefaultSessionPath();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message, "$HOME is not defined") << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------

TEST_F(SessionFileTest, ManyThreadsStoreAndLookUp) {
  auto jar = open();
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&jar, i] {
      const std::string name = "c" + std::to_string(i);
      for (int n = 1; n <= kRounds; ++n) {
        // Each thread uses names of its own, one cookie with an expiry and one without, so its
        // lookup must find at least those two whatever the other threads are doing.
        store(*jar, {name + "=" + std::to_string(n) + "; Max-Age=60", "s" + name + "=x"});
        auto got = jar->For("/");
        EXPECT_GE(got.size(), 2u);
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> want;
  for (int i = 0; i < kThreads; ++i) want.push_back("c" + std::to_string(i) + "=100");
  std::vector<std::string> all = want;
  for (int i = 0; i < kThreads; ++i) all.push_back("sc" + std::to_string(i) + "=x");
  EXPECT_THAT(sent(*jar, "/"), UnorderedElementsAreArray(all));
  // Each save writes the whole jar, so the file ends up complete only if the last write also
  // carries the newest state. An older state written late would show here as a value below 100 or
  // a missing name. The session cookies are gone after reopening.
  EXPECT_THAT(sent(*open(), "/"), UnorderedElementsAreArray(want)) << "the last save has them all";
}

// ---------------------------------------------------------------------------------------
// The IETF http-state parser cases that apply (see the data file for those left out).

TEST(HTTPStateParserSuiteTest, ApplicableCases) {
  std::ifstream in(std::string(VESTREL_TESTDATA_DIR) + "/http-state-parser.json");
  ASSERT_TRUE(in) << "test data missing";
  // With exceptions turned off, bad JSON gives a discarded value, which the next line reports as a
  // test failure instead of a throw.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // The data file brings its own clock, so the Expires dates in its cases keep their meaning
  // whatever day the test runs.
  auto clock = http::ParseRFC3339(doc["clock"].get<std::string>());
  ASSERT_TRUE(clock.has_value());
  const http::SysTime at = clock->Zoned().Time;
  // Without this bound an empty or cut-down case list would pass, as the loop would have nothing
  // to check.
  ASSERT_GT(doc["cases"].size(), 150u);

  for (const auto& c : doc["cases"]) {
    const std::string name = c["test"];
    std::string target = c.value("sent-to", "/cookie-parser-result");
    auto url = http::ParseURL(target);
    ASSERT_TRUE(url.has_value()) << name;

    auto jar = OpenSessionJar("", [at] { return at; });
    // All received lines count as one response, so a later line may replace or delete what an
    // earlier one set. The lookup uses only the path of the parsed target.
    jar->Store(http::ParseSetCookies(c["received"].get<std::vector<std::string>>()));
    std::vector<std::string> want;
    for (const auto& s : c["sent"])
      want.push_back(s["name"].get<std::string>() + "=" + s["value"].get<std::string>());
    // Compares the set of cookies but not their order; SessionJarStoreTest covers the order.
    EXPECT_THAT(sent(*jar, url->Path), UnorderedElementsAreArray(want)) << name;
  }
}

}  // namespace
}  // namespace vestrel::desktop
