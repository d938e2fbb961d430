/*
 * Drives the desktop App without a real window: FakeRuntime stands in for the shell, and a Probe
 * lambda replaces the network check wherever the watcher runs. The app reaches the shell through
 * app->ctx, which a test fills itself or through OnStartup, so the time before a window exists can
 * be tested too. The fake turns each request into a line of text, and comparing whole lists of
 * lines checks order and absence as well as content. The later tests cover reading files for the
 * page, base64, the backend address and the operations the page may call.
 */
#include "apps/desktop/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/desktop/backend.h"
#include "apps/desktop/backend_url.h"  // this test build's setting: "https://vestrel.ru/"
#include "apps/desktop/base64.h"
#include "tests/support/test_log.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const auto& kLogDir = testing::TestLogDir();

// Records what the app asks of the window shell, in order.
class FakeRuntime : public shell::Runtime {
 public:
  void RunScript(std::string script) override { add("script " + script); }
  // The arguments are dumped as one JSON array, so a single string shows up in brackets and
  // quotes.
  void EmitEvent(std::string name, std::vector<nlohmann::json> data) override {
    add("event " + name + " " + nlohmann::json(data).dump());
  }
  void UnminimiseWindow() override { add("unminimise"); }
  void ShowWindow() override { add("show"); }
  // The links it asks to close dialogs of, among these.
  void CloseLinkDialogs(std::function<bool(const std::string&)> which) override {
    // The call is recorded even when no link matches, as a bare "close links".
    std::string closes = "close links";
    for (const std::string& link : Links) {
      if (which(link)) closes += " " + link;
    }
    add(closes);
  }
  // Answers every file question with Allow, as the user would click.
  void AskToReadFile(std::string path, uint64_t page, std::function<void(bool)> answer) override {
    // Recorded before the answer, which is given inside this call, so a test needs no waiting to
    // see the outcome.
    add("ask " + path + " " + std::to_string(page));
    answer(Allow);
  }
  bool Allow = true;
  std::vector<std::string> Links;
  // Returns a copy made under the lock, because the watcher's thread may add lines while a test
  // looks at them.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    // Tests that run the watcher set their own Probe, so this address matters as text to recognise
    // in events and links.
    app = NewApp("http://127.0.0.1:9");
    // Not handed to the app here: each test decides when the window comes into being.
    runtime = std::make_shared<FakeRuntime>();
  }
  std::unique_ptr<App> app;
  std::shared_ptr<FakeRuntime> runtime;
};

TEST_F(Fixture, TransitionsNotifyThePageScriptFirstThenTheEvent) {
  bool healthy = true;
  // Captures healthy by reference, so the test can take the backend down between two TryLoad
  // calls.
  app->watcher->Probe = [&](const std::string&, std::chrono::milliseconds) { return healthy; };
  // One failed probe is then enough to count as down, which is why a single TryLoad below flips
  // the state.
  app->watcher->DownDebounce = 1;
  app->ctx.store(runtime);

  EXPECT_FALSE(app->IsBackendUp());
  app->watcher->TryLoad();
  EXPECT_TRUE(app->IsBackendUp());
  app->watcher->TryLoad();  // already online: no second notification
  healthy = false;
  app->watcher->TryLoad();
  EXPECT_FALSE(app->IsBackendUp());

  EXPECT_THAT(runtime->Calls(),
              ElementsAre("script window.dispatchEvent(new Event('backend:ready'));",
                          "event backend:ready [\"http://127.0.0.1:9\"]",
                          "script window.dispatchEvent(new Event('backend:down'));",
                          "event backend:down [\"http://127.0.0.1:9\"]"));
}

TEST_F(Fixture, StartupStoresTheContextAndStartsWatching) {
  app->watcher->Probe = [](const std::string&, std::chrono::milliseconds) { return true; };
  app->OnStartup(runtime);
  // The notices come from the watcher's thread. This waits for both, script and event, for at most
  // 400 × 25 ms = 10 s, and stops as soon as they are there.
  for (int i = 0; i < 400 && runtime->Calls().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(runtime->Calls().size(), 2u);
  EXPECT_TRUE(app->IsBackendUp());
  EXPECT_EQ(app->ctx.load(), runtime);
}

// The desktop's news (the network came back, the computer woke up) makes the watcher
// probe now, not at its next tick an hour away.
TEST_F(Fixture, NetworkChangeAndWakeEachProbeNow) {
  std::mutex mu;
  std::condition_variable cv;
  int probes = 0;
  // With an hour between ticks, a second or third probe within the 30 s wait can only come from
  // the news.
  app->watcher->Interval = std::chrono::hours(1);
  app->watcher->Probe = [&](const std::string&, std::chrono::milliseconds) {
    std::lock_guard lock(mu);
    ++probes;
    cv.notify_all();
    return false;
  };
  // Waits for at least n probes in total. The count is checked before sleeping, so a probe that
  // ran before this call is not missed.
  auto probed = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return probes >= n; });
  };
  app->OnStartup(runtime);
  // The first probe comes from startup itself. It must be counted before the news is sent, or it
  // could pass for the second.
  ASSERT_TRUE(probed(1));
  app->onConnectivityChange(shell::ConnectivityEvent::NetworkChanged);
  EXPECT_TRUE(probed(2)) << "no probe after the network changed";
  app->onConnectivityChange(shell::ConnectivityEvent::Resumed);
  EXPECT_TRUE(probed(3)) << "no probe after the computer woke up";
  app.reset();  // the watcher's thread ends before what its probe uses goes
}

TEST_F(Fixture, LoginCodeBringsTheWindowForwardOnlyOnceThereIsAWindow) {
  // A code that comes before the window is not kept for later: the full list below has no trace of
  // "early".
  app->onLoginCode("early");
  EXPECT_TRUE(runtime->Calls().empty());
  app->ctx.store(runtime);
  // The space and the plus must arrive as they are, so the code is not URL-decoded on this path.
  app->onLoginCode("a b+c");
  EXPECT_THAT(runtime->Calls(),
              ElementsAre("unminimise", "show", "close links", "event vestrel:auth [\"a b+c\"]"));
}

TEST_F(Fixture, ABurstOfCodesRaisesTheWindowOnceASecondButDeliversEveryCode) {
  // The test moves this clock by hand. Codes arrive at 0, 0, 999 and 1000 ms: the first raises the
  // window, the next two fall within its second, and the fourth, exactly one second on, raises it
  // again.
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  app->raiseClock = [&now] { return now; };
  app->ctx.store(runtime);
  app->onLoginCode("1");
  app->onLoginCode("2");
  now += std::chrono::milliseconds(999);
  app->onLoginCode("3");
  now += std::chrono::milliseconds(1);
  app->onLoginCode("4");
  EXPECT_THAT(
      runtime->Calls(),
      ElementsAre("unminimise", "show", "close links", "event vestrel:auth [\"1\"]", "close links",
                  "event vestrel:auth [\"2\"]", "close links", "event vestrel:auth [\"3\"]",
                  "unminimise", "show", "close links", "event vestrel:auth [\"4\"]"));
}

TEST_F(Fixture, ACodeClosesTheDialogsOfSignInLinksForTheListenersPort) {
  app->ctx.store(runtime);
  auto port = app->LoginPort();
  ASSERT_TRUE(port) << port.error().message;
  const std::string signIn = "http://127.0.0.1:9/signin?port=" + std::to_string(*port);
  // Each of the other links misses in one way: another path, another port, another host. Only the
  // first may have its dialog closed.
  runtime->Links = {signIn, "http://127.0.0.1:9/help", "http://127.0.0.1:9/signin?port=1",
                    "https://example.org/signin?port=" + std::to_string(*port)};
  app->onLoginCode("c");
  EXPECT_THAT(runtime->Calls(), ElementsAre("unminimise", "show", "close links " + signIn,
                                            "event vestrel:auth [\"c\"]"));
}

TEST_F(Fixture, PlatformInfoHasExactlyFourKeys) {
  // The keys come in sorted order, and ElementsAre also fails on an extra one, so a new key has to
  // be added here.
  auto info = app->PlatformInfo();
  EXPECT_THAT(
      info, ElementsAre(std::pair<const std::string, std::string>{"arch", "amd64"},
                        std::pair<const std::string, std::string>{"backendURL", app->BackendURL()},
                        std::pair<const std::string, std::string>{"env", "perch"},
                        std::pair<const std::string, std::string>{"os", "linux"}));
}

// The window's own page, on its first load.
const shell::Caller kTopPage{.TopFrame = true, .OurOrigin = true, .Page = 1};

TEST_F(Fixture, ReadFileAsBase64) {
  app->ctx.store(runtime);
  fs::path dir = kLogDir / "files";
  fs::create_directories(dir);
  std::ofstream(dir / "empty").close();
  // The length is given because the data starts with a NUL, at which a plain literal would end.
  std::string binary("\x00\xff\x10\x80png\r\n", 9);
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before it is read.
  std::ofstream(dir / "binary", std::ios::binary) << binary;

  EXPECT_EQ(*app->ReadFileAsBase64(kTopPage, (dir / "empty").string()), "");
  EXPECT_EQ(*app->ReadFileAsBase64(kTopPage, (dir / "binary").string()), base64Encode(binary));
  // A fixed text, so that a fault in base64Encode cannot cancel itself out as it could in the line
  // above. The first three bytes, 00 FF 10, split into 0, 15, 60 and 16, which is AP8Q.
  EXPECT_EQ(*app->ReadFileAsBase64(kTopPage, (dir / "binary").string()), "AP8QgHBuZw0K");
  // Asked once per file for the page, with the file as the system resolved it.
  const std::string real = fs::canonical(dir).string();
  EXPECT_THAT(runtime->Calls(),
              ElementsAre("ask " + real + "/empty 1", "ask " + real + "/binary 1"));

  auto missing = app->ReadFileAsBase64(kTopPage, (dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "read file: open " + (dir / "missing").string() + ": No such file or directory");
  ASSERT_TRUE(missing.error().cause);
  // The system's error code stays reachable through the cause, so a caller can test for it without
  // parsing the message.
  EXPECT_TRUE(missing.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));

  auto directory = app->ReadFileAsBase64(kTopPage, dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "read file: " + dir.string() + ": not a regular file");

  // Refused without asking: the call must end at once rather than wait on a FIFO or read a
  // device until memory runs out.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The link itself is harmless to open by name only if its target is checked: the type that
  // counts is the device's.
  fs::create_symlink("/dev/zero", dir / "zero-link");
  {
    std::ofstream big(dir / "big", std::ios::binary);
    big.seekp((32 << 20));  // one byte past 32 MB, sparse
    big.put('x');
  }
  struct Hostile {
    fs::path path;
    const char* why;
  } hostile[] = {
      {dir / "fifo", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir / "zero-link", "not a regular file"},
      {dir / "big", "larger than 32 MB"},
  };
  // Counted before the loop, so that a question asked for any of these paths shows up as a
  // difference after it.
  const size_t asked = runtime->Calls().size();
  for (const auto& h : hostile) {
    auto read = app->ReadFileAsBase64(kTopPage, h.path.string());
    ASSERT_FALSE(read) << h.path;
    // The message names the path as the page gave it: zero-link, not /dev/zero.
    EXPECT_EQ(read.error().message, "read file: " + h.path.string() + ": " + h.why);
  }
  EXPECT_EQ(runtime->Calls().size(), asked);
  {
    std::ofstream exact(dir / "exact", std::ios::binary);
    // Writing one byte at offset 33554431 makes the file exactly 33554432 bytes, the largest size
    // still accepted.
    exact.seekp((32 << 20) - 1);
    exact.put('x');
  }
  auto exact = app->ReadFileAsBase64(kTopPage, (dir / "exact").string());
  ASSERT_TRUE(exact) << exact.error().message;
  // Base64 turns each started group of three bytes into four characters: 33554434 / 3 = 11184811,
  // times 4 is 44739244.
  EXPECT_EQ(exact->size(), (size_t{32 << 20} + 2) / 3 * 4);
  fs::remove(dir / "big");
  fs::remove(dir / "exact");

  // A relative path resolves against the working directory.
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the read.
  fs::current_path(dir);
  EXPECT_EQ(*app->ReadFileAsBase64(kTopPage, "binary"), "AP8QgHBuZw0K");
  fs::current_path(cwd);

  // «Запретить» on the next page's question.
  runtime->Allow = false;
  // Page 1 was allowed this same file, but the permission does not carry over: page 2 leads to a
  // new question, and its answer counts.
  auto refused = app->ReadFileAsBase64({.TopFrame = true, .OurOrigin = true, .Page = 2},
                                       (dir / "binary").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "read file: " + (dir / "binary").string() + ": the user did not allow reading it");
  EXPECT_EQ(runtime->Calls().back(), "ask " + real + "/binary 2");
}

// Before the window exists there is nobody to ask: refused.
TEST_F(Fixture, ReadFileAsBase64BeforeTheWindowIsRefused) {
  fs::path file = kLogDir / "before-window";
  std::ofstream(file) << "x";
  // No runtime has been stored in ctx, so the answer is the same as when the user refuses.
  auto read = app->ReadFileAsBase64(kTopPage, file.string());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "read file: " + file.string() + ": the user did not allow reading it");
}

TEST(Base64, RFC4648Vectors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.want) << c.in;
  // Covers the two symbols the vectors above never produce: FB FF BF splits into 62, 63, 62, 63.
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(BackendURL, OnlyTrailingSlashesGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"https://x.example", "https://x.example"},
               {"https://x.example/", "https://x.example"},
               {"https://x.example///", "https://x.example"},
               {"https://x.example/app/", "https://x.example/app"},
               {"https://x.example/ ", "https://x.example/ "},
               {"/", ""}};
  // Only slashes at the very end go: a space after the slash protects it, and a lone slash leaves
  // an empty string.
  for (const auto& c : cases) EXPECT_EQ(stripTrailingSlashes(c.in), c.want) << c.in;
  // The setting still ends in a slash, so joining it to a path such as /signin without stripping
  // would double the slash.
  EXPECT_EQ(kBackendURLSetting, "https://vestrel.ru/");
  EXPECT_EQ(stripTrailingSlashes(kBackendURLSetting), "https://vestrel.ru");
}

// The test build's backend port: a port on 127.0.0.1, written as a port and nothing else.
TEST(BackendURL, ALoopbackBackendIsNamedByItsPortAlone) {
  struct Case {
    const char* port;
    std::optional<std::string> want;
  } cases[] = {{"47655", "http://127.0.0.1:47655"},
               {"1", "http://127.0.0.1:1"},
               {"65535", "http://127.0.0.1:65535"},
               {"080", "http://127.0.0.1:80"},
               {"0", std::nullopt},
               {"65536", std::nullopt},
               {"123456", std::nullopt},
               {"", std::nullopt},
               {"+80", std::nullopt},
               {"-1", std::nullopt},
               {" 80", std::nullopt},
               {"80x", std::nullopt},
               {"80@evil.example", std::nullopt},
               {"example.org:80", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(loopbackBackendURL(c.port), c.want) << c.port;
}

TEST_F(Fixture, BindingsAreThePageOperationsOnly) {
  auto bindings = appBindings(*app);
  std::vector<std::string> names;
  for (const auto& b : bindings) names.push_back(b.Name);
  // The whole set is compared, in any order, so a new operation open to the page fails here until
  // it is listed.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("main.App.BackendURL", "main.App.IsBackendUp",
                                                     "main.App.LoginPort", "main.App.PlatformInfo",
                                                     "main.App.ReadFileAsBase64"));
  auto find = [&](std::string_view n) -> const shell::Binding& {
    for (const auto& b : bindings)
      if (b.Name == n) return b;
    // Throws because the lambda returns a reference and has nothing to refer to when the name is
    // absent.
    throw std::runtime_error("no binding");
  };
  // Arguments travel as a JSON array. A default caller is enough for this operation, unlike for
  // reading files.
  EXPECT_EQ(*find("main.App.BackendURL").Call(nlohmann::json::array(), {}), "http://127.0.0.1:9");
  auto info = *find("main.App.PlatformInfo").Call(nlohmann::json::array(), {});
  EXPECT_EQ(info.size(), 4u);
  EXPECT_EQ(info["env"], "perch");
  auto failed =
      find("main.App.ReadFileAsBase64").Call(nlohmann::json::array({"/nonexistent/x"}), kTopPage);
  ASSERT_FALSE(failed);
  // Only the start is compared, as the rest is the system's own wording.
  EXPECT_THAT(failed.error().message, StartsWith("read file: open /nonexistent/x: "));
  // The binding hands the shell's caller on: a frame is refused whatever it names.
  auto fromFrame = find("main.App.ReadFileAsBase64")
                       .Call(nlohmann::json::array({"/nonexistent/x"}), shell::Caller{});
  ASSERT_FALSE(fromFrame);
  // The same missing path now fails because of the caller, not the open, so the caller is checked
  // first.
  EXPECT_EQ(fromFrame.error().message,
            "read file: /nonexistent/x: only the window's own page may read files");
}

}  // namespace
}  // namespace vestrel::desktop
