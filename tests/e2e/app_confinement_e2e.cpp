// The whole app in a real window, against what a script of the service's page (or one it
// loaded) could take from the pupil: local files read for the page only with the user's
// word and never the app's own, and a page's process confined away from the sign-in; where
// the system cannot confine it, the app still shows its page and says so once.
//
// Every wait is bounded; servers listen on 127.0.0.1 only and are stopped.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/desktop/base64.h"
#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/shell/sandbox.h"
#include "tests/support/app_user.h"
#include "tests/support/app_window.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/gate.h"
#include "tests/support/journal.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kNoUserNamespaces = VESTREL_E2E_NO_USERNS_BIN;
constexpr const char* kTitle = kAppTitle;
constexpr auto kWait = kAppWait;
const std::string kSecret =
    R"([{"name":"sid","value":"s3cret","path":"/","expires":"2099-01-01T00:00:00Z"}])";
constexpr const char* kNoSandboxLine = "the page's process runs without a sandbox";

// The service: its start page is page (with "/report" for what it found), and it is up.
class Service {
 public:
  explicit Service(std::string page)
      : page_(std::move(page)), server_([this](http::ResponseWriter& w, http::Request& r) {
          const std::string& p = r.Target.Path;
          if (p == "/health") {
            w.WriteHeader(200);
          } else if (p == "/") {
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            w.Header().Set("Cache-Control", "no-store");
            (void)w.Write(page_);
          } else if (p == "/later") {
            later.WaitOpen(kWait);
            w.WriteHeader(204);
          } else if (p == "/report" && r.Method == "POST") {
            journal.PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
            w.WriteHeader(204);
          } else {
            w.WriteHeader(404);
          }
        }) {}
  ~Service() {
    later.Open();
    server_.Shutdown(1000ms);
  }
  http::Server& Server() { return server_; }
  Journal journal;
  Gate later;  // answers "/later" once open

 private:
  std::string page_;
  http::Server server_;
};

// The app signed in from an earlier run, against the service.
class AppConfinement : public AppWindowTest {
 protected:
  void SetUp() override {
    AppWindowTest::SetUp();
    ASSERT_TRUE(WriteFile(Session(), kSecret));
  }
  std::string Session() const { return Dir() / "config/Vestrel/session.json"; }
};

std::string replaced(std::string text, const std::string& slot, const std::string& with) {
  text.replace(text.find(slot), slot.size(), with);
  return text;
}

// ---------------------------------------------------------------------------------------
// Reading local files.

// Tries what a hostile script would, then reads a file the pupil picked twice and one they
// refuse; the second load of the page asks about the picked file again.
constexpr const char* kFilesPage = R"html(<!doctype html><meta charset="utf-8">
<title>Файлы</title><h1>Файлы</h1>
<script>
(async () => {
  const report = (key, value) => fetch('/report', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({key, value})});
  const settle = p => p.then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}));
  const App = window.vestrel.bindings.main.App;
  const paths = PATHS;
  if (sessionStorage.getItem('again')) {
    await report('next-page', await settle(App.ReadFileAsBase64(paths.picked)));
    return;
  }
  const hostile = {};
  for (const [name, path] of Object.entries(paths.hostile))
    hostile[name] = await settle(App.ReadFileAsBase64(path));
  await report('hostile', hostile);
  await report('picked', await settle(App.ReadFileAsBase64(paths.picked)));
  await report('again', await settle(App.ReadFileAsBase64(paths.picked)));
  await report('refused', await settle(App.ReadFileAsBase64(paths.refused)));
  sessionStorage.setItem('again', '1');
  location.reload();
})();
</script>)html";

bool answerPrompt(X11& x, unsigned long window, bool allow) {
  return AnswerPrompt(x, kTitle, window, allow, Clock::now() + kWait);
}

TEST_F(AppConfinement, AFileIsReadOnlyWithTheUsersWordAndNeverTheAppsOwn) {
  const ScratchDir& dir = Dir();
  MakeAppFolders(dir, {"home/Документы"});
  const std::string picked = dir / "home/Документы/ответ.txt";
  const std::string pickedText = "Задача №1: 42\n";
  ASSERT_TRUE(WriteFile(picked, pickedText));
  ASSERT_TRUE(WriteFile(dir / "home/Документы/личное.txt", "не для страницы"));
  ASSERT_EQ(::mkfifo((dir / "home/fifo").c_str(), 0600), 0);
  {
    std::ofstream big(dir / "home/большой.bin", std::ios::binary);
    big.seekp(std::streamoff{32} << 20);  // one byte past 32 MB, sparse
    big.put('x');
  }
  json paths = {{"hostile",
                 {{"the sign-in", dir / "config/Vestrel/session.json"},
                  {"a device", "/dev/zero"},
                  {"a FIFO", dir / "home/fifo"},
                  {"a folder", dir / "home"},
                  {"too large", dir / "home/большой.bin"}}},
                {"picked", picked},
                {"refused", dir / "home/Документы/личное.txt"}};
  Service service(replaced(kFilesPage, "PATHS", paths.dump()));
  ASSERT_TRUE(Serve(service.Server()));

  X11 x(true);
  ASSERT_TRUE(x.Connected());
  auto run = Launch();
  AppRun& app = *run;
  ASSERT_TRUE(app.Started());
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(window) << "the window never appeared" << app.Why();

  // Each refused at once, without a prompt.
  auto hostile = service.journal.Wait("hostile", Clock::now() + kWait);
  ASSERT_TRUE(hostile) << "the page never reported its reads" << app.Why();
  struct Want {
    const char* name;
    std::string error;
  } wants[] = {
      {"the sign-in", ": one of the app's own files"},
      {"a device", ": not a regular file"},
      {"a FIFO", ": not a regular file"},
      {"a folder", ": not a regular file"},
      {"too large", ": larger than 32 MB"},
  };
  for (const auto& w : wants) {
    const std::string path = paths["hostile"][w.name];
    EXPECT_EQ((*hostile)[w.name], (json{{"ok", false}, {"error", "read file: " + path + w.error}}))
        << w.name;
  }
  EXPECT_EQ(hostile->dump().find("s3cret"), std::string::npos);

  // The picked file: asked, allowed, read; read again without asking.
  ASSERT_TRUE(answerPrompt(x, *window, true)) << "no prompt for the picked file" << app.Why();
  auto read = service.journal.Wait("picked", Clock::now() + kWait);
  ASSERT_TRUE(read) << app.Why();
  EXPECT_EQ(*read, (json{{"ok", true}, {"value", desktop::base64Encode(pickedText)}}));
  auto again = service.journal.Wait("again", Clock::now() + kWait);
  ASSERT_TRUE(again) << "the second read waited for an answer" << app.Why();
  EXPECT_EQ(*again, *read);

  // «Запретить».
  ASSERT_TRUE(answerPrompt(x, *window, false)) << "no prompt for the refused file" << app.Why();
  auto refused = service.journal.Wait("refused", Clock::now() + kWait);
  ASSERT_TRUE(refused) << app.Why();
  EXPECT_EQ(*refused, (json{{"ok", false},
                            {"error", "read file: " + std::string(paths["refused"]) +
                                          ": the user did not allow reading it"}}));

  // The page loaded again has to ask again.
  ASSERT_TRUE(answerPrompt(x, *window, false)) << "the next page load was not asked" << app.Why();
  auto next = service.journal.Wait("next-page", Clock::now() + kWait);
  ASSERT_TRUE(next) << app.Why();
  EXPECT_EQ((*next)["ok"], false) << *next;

  app.StopAndExpectCleanExit();
}

// ---------------------------------------------------------------------------------------
// The page's process.

constexpr const char* kShownPage = R"html(<!doctype html><meta charset="utf-8">
<title>Страница</title><h1>Страница сервиса</h1>
<script>
fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({key: 'shown', value: location.href})});
</script>)html";

// The same, and then a request the test answers once it has looked at the page's process,
// after which the same page reports again.
constexpr const char* kLastingPage = R"html(<!doctype html><meta charset="utf-8">
<title>Страница</title><h1>Страница сервиса</h1>
<script>
(async () => {
  const report = (key, value) => fetch('/report', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({key, value})});
  await report('shown', location.href);
  await fetch('/later');
  await report('still', location.href);
})();
</script>)html";

std::string nsOf(pid_t pid, const char* kind) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec).string();
}

size_t linesWith(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(AppConfinement, ThePagesProcessIsConfinedAwayFromTheSignIn) {
  if (auto probe = shell::ProbeSandbox(); !probe) {
    GTEST_SKIP() << "this machine cannot confine a page's process: " << probe.error().Message();
  }
  const std::string session = Session();
  Service service(kShownPage);
  ASSERT_TRUE(Serve(service.Server()));

  auto run = Launch();
  AppRun& app = *run;
  ASSERT_TRUE(app.Started());
  ASSERT_TRUE(service.journal.Wait("shown", Clock::now() + kWait))
      << "the page never showed" << app.Why();
  std::vector<pid_t> pages;
  WaitUntil(Clock::now() + kWait, [&] { return !(pages = PageProcesses(app.Pid())).empty(); });
  ASSERT_FALSE(pages.empty()) << "no page process" << app.Why();

  for (pid_t page : pages) {
    for (const char* kind : {"mnt", "pid", "net", "uts"}) {
      EXPECT_NE(nsOf(page, kind), "") << kind;
      EXPECT_NE(nsOf(page, kind), nsOf(app.Pid(), kind)) << "the page's process shares " << kind;
    }
    // The sign-in is there for the app, and not in the page's view of the file system.
    struct stat st {};
    EXPECT_EQ(::stat(("/proc/" + std::to_string(app.Pid()) + "/root" + session).c_str(), &st), 0);
    errno = 0;
    EXPECT_NE(::stat(("/proc/" + std::to_string(page) + "/root" + session).c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT) << "the page's process can see " << session;
    std::ifstream fromPage("/proc/" + std::to_string(page) + "/root" + session);
    EXPECT_FALSE(fromPage.is_open());
  }
  EXPECT_EQ(linesWith(app.Log(), kNoSandboxLine), 0u);

  app.StopAndExpectCleanExit();
}

// As on a system whose kernel or policy forbids user namespaces (bubblewrap cannot start a
// sandbox): the page still shows, in a process that is not confined, and the log says so
// once.
TEST_F(AppConfinement, WithoutUserNamespacesThePageStillShowsAndTheLogSaysSoOnce) {
  Child probe({kNoUserNamespaces, "true"}, {}, "/dev/null");
  auto probed = probe.WaitExit(Clock::now() + kWait);
  if (Child::Code(probed) == 77)
    GTEST_SKIP() << "this machine cannot make a user namespace to forbid them in";
  ASSERT_EQ(Child::Code(probed), 0);

  Service service(kLastingPage);
  ASSERT_TRUE(Serve(service.Server()));

  auto run = Launch(AppLaunch().Wrapper({kNoUserNamespaces}));
  AppRun& app = *run;
  ASSERT_TRUE(app.Started());
  ASSERT_TRUE(service.journal.Wait("shown", Clock::now() + kWait))
      << "the page never showed" << app.Why();
  std::vector<pid_t> pages;
  WaitUntil(Clock::now() + kWait, [&] { return !(pages = PageProcesses(app.Pid())).empty(); });
  ASSERT_FALSE(pages.empty()) << app.Why();
  for (pid_t page : pages) EXPECT_EQ(nsOf(page, "mnt"), nsOf(app.Pid(), "mnt"));
  // Shown for good, not by a page process that keeps ending: the same page in the same
  // processes answers once more after the look above.
  service.later.Open();
  ASSERT_TRUE(service.journal.Wait("still", Clock::now() + kWait))
      << "the page did not go on after it showed" << app.Why();
  EXPECT_TRUE(app.Running()) << app.Why();
  const std::vector<pid_t> after = PageProcesses(app.Pid());
  for (pid_t page : pages)
    EXPECT_NE(std::find(after.begin(), after.end(), page), after.end())
        << "the page's process " << page << " ended";

  const std::string log = app.Log();
  EXPECT_EQ(linesWith(log, kNoSandboxLine), 1u) << log;
  EXPECT_NE(log.find("max_*_namespaces exceeded"), std::string::npos) << log;

  app.StopAndExpectCleanExit();
}

}  // namespace
}  // namespace vestrel::e2e
