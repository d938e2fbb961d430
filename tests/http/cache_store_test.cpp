#include "platform/http/cache_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/cache.h"
#include "tests/support/files.h"

namespace vestrel::http {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vestrel-store-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
  fs::path path;
};

CacheStoreOptions at(const fs::path& dir, uint64_t maxBytes = uint64_t{256} << 20,
                     uint64_t maxEntry = uint64_t{32} << 20) {
  CacheStoreOptions o;
  o.Dir = dir.string();
  o.MaxBytes = maxBytes;
  o.MaxEntryBytes = maxEntry;
  return o;
}

std::string nameOf(int i) {
  return SHA256Hex("entry " + std::to_string(i));
}

CacheEntryMeta metaFor(const std::string& key) {
  CacheEntryMeta m;
  m.Key = "GET https://service.test/" + key;
  m.RequestTime = TimeFromUnix(1768046400, 123);
  m.ResponseTime = TimeFromUnix(1768046401, 456789);
  m.Status = 200;
  m.Header.Add("Content-Type", "text/plain; charset=utf-8");
  m.Header.Add("Cache-Control", "max-age=60");
  m.Header.Add("X-Two", "a");
  m.Header.Add("X-Two", "b: c");
  m.Header.Add("X-Empty", "");
  m.Vary = {{"accept-language", SHA256Hex("ru")}, {"cookie", std::nullopt}};
  return m;
}

bool put(CacheStore& store, const std::string& name, const CacheEntryMeta& meta,
         const std::string& body) {
  auto w = store.Create(name, meta);
  if (!w) return false;
  for (size_t at = 0; at < body.size(); at += 7000)
    if (!w->Append(std::string_view(body).substr(at, 7000))) return false;
  return w->Commit();
}

std::string bodyOf(const CacheStore::Entry& e) {
  std::string out;
  EXPECT_TRUE(e.ReadBody([&](std::string_view c) -> Result<void> {
    out.append(c);
    return {};
  }));
  return out;
}

TEST(CacheStore, KeepsMetaAndBodyAcrossARestart) {
  TempDir top;
  struct {
    fs::path path;
  } dir{top.path / "cache" / "origin"};
  const std::string small = "hello, кэш";
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7919 % 251);
  {
    auto store = CacheStore::Open(at(dir.path));
    ASSERT_TRUE(store->Enabled());
    ASSERT_TRUE(put(*store, nameOf(1), metaFor("small"), small));
    ASSERT_TRUE(put(*store, nameOf(2) + "-" + std::string(32, 'a'), metaFor("large"), large));
    ASSERT_TRUE(put(*store, nameOf(3), metaFor("empty"), ""));
  }
  // The folder holds the cache's private answers: only its owner may look inside.
  EXPECT_EQ(fs::status(dir.path).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(top.path / "cache").permissions() & fs::perms::all, fs::perms::owner_all);
  auto store = CacheStore::Open(at(dir.path));
  EXPECT_EQ(store->Count(), 3u);
  for (const auto& [name, key, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {nameOf(1), "small", small},
           {nameOf(2) + "-" + std::string(32, 'a'), "large", large},
           {nameOf(3), "empty", ""}}) {
    SCOPED_TRACE(key);
    auto e = store->Load(name);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->Meta == metaFor(key));
    EXPECT_EQ(e->BodySize(), body.size());
    EXPECT_TRUE(bodyOf(*e) == body);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(store->Load(nameOf(4)), nullptr);
  EXPECT_EQ(store->Create("../escape", metaFor("x")), nullptr);
}

TEST(CacheStore, DamagedEntriesAreIgnoredAndReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;  // file content in, content out
  };
  const std::vector<Case> cases = {
      {"cut short by one byte", [](std::string s) { return s.substr(0, s.size() - 1); }},
      {"cut inside the meta", [](std::string s) { return s.substr(0, 40); }},
      {"empty file", [](std::string) { return std::string(); }},
      {"a byte of the body changed",
       [](std::string s) {
         const size_t at = s.size() - 30;
         if (s.size() > 30) s.replace(at, 1, 1, static_cast<char>(s[at] ^ 0x20));
         return s;
       }},
      {"a byte of the meta changed",
       [](std::string s) {
         if (s.size() > 20) s.replace(20, 1, 1, static_cast<char>(s[20] ^ 0x01));
         return s;
       }},
      {"longer than it says", [](std::string s) { return s + "x"; }},
      {"not ours at all", [](std::string) { return std::string(5000, 'z'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = CacheStore::Open(at(dir.path));
    const std::string name = nameOf(7);
    ASSERT_TRUE(put(*store, name, metaFor("a"), "the stored body of some length"));
    testing::WriteFile(dir.path / name, c.damage(testing::ReadFile(dir.path / name)));
    EXPECT_EQ(store->Load(name), nullptr);
    EXPECT_FALSE(fs::exists(dir.path / name));
    EXPECT_FALSE(store->Contains(name));
    ASSERT_TRUE(put(*store, name, metaFor("b"), "again"));
    auto e = store->Load(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bodyOf(*e), "again");
    // A damaged file found at start is dropped the same way when it is first asked for.
    testing::WriteFile(dir.path / name, c.damage(testing::ReadFile(dir.path / name)));
    auto reopened = CacheStore::Open(at(dir.path));
    EXPECT_EQ(reopened->Load(name), nullptr);
    EXPECT_EQ(reopened->TotalBytes(), 0u);
  }
}

TEST(CacheStore, EvictsTheLeastRecentlyUsed) {
  TempDir dir;
  const std::string body(1000, 'b');
  uint64_t one = 0;  // the size of one such entry on disk
  {
    TempDir measure;
    auto probe = CacheStore::Open(at(measure.path));
    ASSERT_TRUE(put(*probe, nameOf(1), metaFor("1"), body));
    one = probe->TotalBytes();
  }
  const uint64_t roomForThree = 3 * one + one / 2, roomForTwo = 2 * one + one / 2;
  auto store = CacheStore::Open(at(dir.path, roomForThree));
  ASSERT_TRUE(put(*store, nameOf(1), metaFor("1"), body));
  ASSERT_TRUE(put(*store, nameOf(2), metaFor("2"), body));
  ASSERT_TRUE(put(*store, nameOf(3), metaFor("3"), body));
  ASSERT_NE(store->Load(nameOf(1)), nullptr);  // 2 is now the least recently used
  ASSERT_TRUE(put(*store, nameOf(4), metaFor("4"), body));
  EXPECT_TRUE(store->Contains(nameOf(1)));
  EXPECT_FALSE(store->Contains(nameOf(2)));
  EXPECT_FALSE(fs::exists(dir.path / nameOf(2)));
  EXPECT_TRUE(store->Contains(nameOf(3)));
  EXPECT_TRUE(store->Contains(nameOf(4)));
  EXPECT_LE(store->TotalBytes(), roomForThree);

  // The order of use outlives the run: the files' times carry it. Set them apart
  // explicitly, since file times may tick coarser than this test runs.
  int second = 1;
  for (int i : {3, 1, 4}) {
    const struct timespec t[2] = {{0, UTIME_OMIT}, {1700000000 + second++, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path / nameOf(i)).c_str(), t, 0), 0);
  }
  store.reset();
  auto smaller = CacheStore::Open(at(dir.path, roomForTwo));
  EXPECT_FALSE(smaller->Contains(nameOf(3)));
  EXPECT_TRUE(smaller->Contains(nameOf(1)));
  EXPECT_TRUE(smaller->Contains(nameOf(4)));

  // A single answer larger than the whole cache is not kept at the cost of all others.
  auto limited = CacheStore::Open(at(dir.path, roomForTwo, 500));
  auto w = limited->Create(nameOf(9), metaFor("9"));
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->Append(std::string(501, 'x')));
  EXPECT_FALSE(w->Commit());
  EXPECT_FALSE(limited->Contains(nameOf(9)));
  EXPECT_TRUE(limited->Contains(nameOf(1)));
}

TEST(CacheStore, LeftoversOfInterruptedWritesAreRemovedAtStart) {
  TempDir dir;
  {
    auto store = CacheStore::Open(at(dir.path));
    auto w = store->Create(nameOf(1), metaFor("1"));
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Append("half"));
    // Not committed and not destroyed in order: as if the process died here.
    const std::string dead = ".tmp-999999999-3";
    testing::WriteFile(dir.path / dead, "junk");
    const std::string alive = ".tmp-" + std::to_string(::getppid()) + "-1";
    testing::WriteFile(dir.path / alive, "in progress elsewhere");
    testing::WriteFile(dir.path / "unrelated.txt", "kept");
    auto again = CacheStore::Open(at(dir.path));
    EXPECT_FALSE(fs::exists(dir.path / dead));
    EXPECT_TRUE(fs::exists(dir.path / alive));
    EXPECT_TRUE(fs::exists(dir.path / "unrelated.txt"));
    EXPECT_EQ(again->Count(), 0u);
  }
  // The writer's own file went with it.
  for (const auto& f : fs::directory_iterator(dir.path))
    EXPECT_THAT(f.path().filename().string(),
                ::testing::Not(::testing::StartsWith(".tmp-" + std::to_string(::getpid()))));
}

TEST(CacheStore, ManyThreadsWriteAndReadTheSameNames) {
  TempDir dir;
  auto store = CacheStore::Open(at(dir.path, 400 * 1000));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        const int which = (i * 7 + t) % 9;
        const std::string name = nameOf(which);
        if ((i + t) % 3 == 0) {
          // Each version's body says which version it is, so a mix would show.
          CacheEntryMeta m = metaFor(std::to_string(which));
          const std::string version = std::to_string(t * 1000 + i);
          m.Header.Set("X-Version", version);
          std::string body;
          while (body.size() < 30000) body += version + ";";
          if (!put(*store, name, m, body) && store->Enabled()) ++bad;
        } else if (i % 17 == 0) {
          store->Remove(name);
        } else if (auto e = store->Load(name)) {
          const std::string version(e->Meta.Header.Get("X-Version"));
          const std::string body = bodyOf(*e);
          if (e->Meta.Key != metaFor(std::to_string(which)).Key || version.empty() ||
              body.substr(0, version.size() + 1) != version + ";")
            ++bad;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(store->Enabled());
  // The index agrees with the folder.
  uint64_t onDisk = 0;
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir.path)) {
    EXPECT_FALSE(f.path().filename().string().starts_with(".tmp-"));
    onDisk += f.file_size();
    ++files;
  }
  EXPECT_EQ(files, store->Count());
  EXPECT_EQ(onDisk, store->TotalBytes());
  EXPECT_LE(onDisk, 400u * 1000u);
}

// The folder made unwritable for a child process only: a read-only bind mount or a tiny
// full file system in a mount namespace of its own when we may make one, else permission
// bits or a file size limit. Returns the child's exit code; 77 means it could not be set up.
enum class Trouble { ReadOnly, Full };

int inChildWith(Trouble trouble, const fs::path& dir, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (trouble == Trouble::ReadOnly) {
      if (isolated) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
          ::_exit(77);
      } else if (::chmod(dir.c_str(), 0500) != 0 || ::access(dir.c_str(), W_OK) == 0) {
        ::_exit(77);
      }
    } else {
      if (isolated) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) ::_exit(77);
      } else {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{60 * 1024, 60 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(77);
      }
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A server behind the cache that answers every GET with a keepable body of the path's
// length in kilobytes.
class SizedUpstream final : public RoundTripper {
 public:
  Result<void> RoundTrip(const Request& req, ResponseSink& sink, const RequestOptions&) override {
    ++count;
    Response head;
    head.Status = 200;
    head.Header.Set("Cache-Control", "max-age=600");
    const size_t kb = std::stoul(req.Target.Path.substr(1));
    head.ContentLength = static_cast<int64_t>(kb * 1024);
    if (!sink.OnHead(head)) return Fail(Error("stopped"));
    for (size_t i = 0; i < kb; ++i)
      if (!sink.OnBody(std::string(1024, 'k'))) return Fail(Error("stopped"));
    return {};
  }
  int count = 0;
};

// Asks the cache for "/<kb>" and returns the body length the client got, or -1.
long fetchThrough(HTTPCache& cache, int kb) {
  Request req;
  req.Target = *ParseURL("https://service.test/" + std::to_string(kb));
  struct Count final : ResponseSink {
    Result<void> OnHead(Response&) override { return {}; }
    Result<void> OnBody(std::string_view c) override {
      n += static_cast<long>(c.size());
      return {};
    }
    long n = 0;
  } sink;
  if (!cache.RoundTrip(req, sink)) return -1;
  return sink.n;
}

TEST(CacheStore, AReadOnlyFolderTurnsCachingOffAndLosesNothing) {
  TempDir dir;
  {
    auto store = CacheStore::Open(at(dir.path));
    ASSERT_TRUE(put(*store, nameOf(1), metaFor("1"), "kept"));
  }
  const std::string before = testing::ReadFile(dir.path / nameOf(1));
  int code = inChildWith(Trouble::ReadOnly, dir.path, [&]() -> int {
    auto upstream = std::make_shared<SizedUpstream>();
    HTTPCacheOptions o;
    o.Dir = dir.path.string();
    std::string logged;
    o.Log = [&](std::string_view line) { logged += std::string(line) + "\n"; };
    HTTPCache cache(std::move(o), upstream);
    if (cache.Enabled()) return 1;
    if (logged.find("off for this run") == std::string::npos) return 2;
    if (fetchThrough(cache, 3) != 3 * 1024 || fetchThrough(cache, 3) != 3 * 1024) return 3;
    if (upstream->count != 2) return 4;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot make a read-only folder here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testing::ReadFile(dir.path / nameOf(1)), before);
}

TEST(CacheStore, AFullDiskTurnsCachingOffAndLosesNothing) {
  TempDir dir;
  int code = inChildWith(Trouble::Full, dir.path, [&]() -> int {
    auto upstream = std::make_shared<SizedUpstream>();
    HTTPCacheOptions o;
    o.Dir = dir.path.string();
    std::string logged;
    o.Log = [&](std::string_view line) { logged += std::string(line) + "\n"; };
    HTTPCache cache(std::move(o), upstream);
    if (!cache.Enabled()) return 1;
    if (fetchThrough(cache, 8) != 8 * 1024) return 2;  // fits, and is kept
    if (cache.Store().Count() != 1) return 3;
    // Does not fit: the client still gets all of it, and the cache turns off.
    if (fetchThrough(cache, 200) != 200 * 1024) return 4;
    if (cache.Enabled()) return 5;
    if (logged.find("off for this run") == std::string::npos) return 6;
    // What was kept before is still whole on disk, and no half-written file is left.
    int files = 0;
    for (const auto& f : fs::directory_iterator(dir.path)) {
      if (f.path().filename().string().starts_with(".tmp-")) return 7;
      ++files;
    }
    if (files != 1) return 8;
    auto check = CacheStore::Open(at(dir.path));
    for (const auto& f : fs::directory_iterator(dir.path)) {
      auto e = check->Load(f.path().filename().string());
      if (!e || e->BodySize() != 8 * 1024) return 9;
    }
    // Later requests simply pass through.
    if (fetchThrough(cache, 8) != 8 * 1024 || upstream->count != 3) return 10;
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot make a full disk here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vestrel::http
