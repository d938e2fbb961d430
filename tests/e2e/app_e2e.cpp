// The whole app in a real window: the test build of the app, fixed to a backend on a
// loopback port, runs as a child process under the test's X server, with a home, a
// configuration folder and a temporary folder of its own. The test plays the backend (or
// drives the stand-in service), the user (clicks, keys, closing the window) and the
// user's browser (sign-in), and reads what the pages report back to the backend.
//
// The app's own offline page never talks to anyone, so the test recognises it on screen:
// by its button colour at first, then by comparing the window with that first look.
//
// Availability follows the app's fixed rhythm (a probe every 10 s, offline after three
// failures in a row), so each scenario takes about a minute. Every wait is bounded.
//
// Set VESTREL_E2E_SCREENSHOTS=<dir> to keep screenshots of every stage.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/shell/identity.h"
#include "tests/support/app_user.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/http_call.h"
#include "tests/support/journal.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAppBin = VESTREL_E2E_APP_BIN;
const std::string kBackendURL = VESTREL_E2E_BACKEND;
constexpr const char* kTitle = "Вестрел";
constexpr const char* kAboutTitle = "О программе";
// Long enough for anything that needs one probe; going offline needs three.
constexpr auto kWait = 30s;
constexpr auto kWaitDown = 50s;
// The offline page's button, and the bulk of the app's icon.
constexpr uint32_t kAccent = 0xE9A23B;
// What the diagnostic log says when a load of the start path gets the offline page.
constexpr const char* kOfflineHit = "proxy: GET / isBackendUp=false";

constexpr std::string_view kArch =
#if defined(__aarch64__)
    "arm64";
#else
    "amd64";
#endif

uint16_t backendPort() {
  return PortOf(kBackendURL);
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One run of the app with its folders, and what a failure message needs to know of it.
class AppRun {
 public:
  explicit AppRun(const ScratchDir& dir)
      : dir_(dir), child_({kAppBin}, AppEnv(dir), dir / "app.out") {}

  Child& Process() { return child_; }
  std::string LogPath() const { return AppLogPath(dir_); }
  std::string Log() const { return ReadFile(LogPath()); }

  // Waits for pred while the app runs; false when the deadline passes or the app ends.
  bool Within(std::chrono::seconds limit, const std::function<bool()>& pred) {
    return WaitUntil(Clock::now() + limit, [&] { return !child_.Running() || pred(); }) &&
           child_.Running();
  }

  std::string Why() { return AppReport(child_, dir_); }

 private:
  const ScratchDir& dir_;
  Child child_;
};

void makeFolders(const ScratchDir& dir) {
  MakeAppFolders(dir);
}

// The offline page as it first appears, once it has stopped changing.
bool captureOffline(AppRun& app, X11& screen, unsigned long window, Frame& out) {
  return app.Within(kWait, [&] {
    Frame a = screen.Capture(window);
    if (CountColour(a, kAccent) < 2000) return false;
    std::this_thread::sleep_for(300ms);
    Frame b = screen.Capture(window);
    if (Similarity(a, b) < 1.0) return false;
    out = std::move(b);
    return true;
  });
}

// A page is on screen once enough of the window has its colour.
bool painted(AppRun& app, X11& screen, unsigned long window, uint32_t colour, size_t pixels) {
  return app.Within(kWait, [&] { return CountColour(screen.Capture(window), colour) >= pixels; });
}

bool showsFrame(X11& screen, unsigned long window, const Frame& expected) {
  return Similarity(screen.Capture(window), expected) > 0.99;
}

// Closes the window as the user would and expects a clean exit.
void closeAndExpectCleanExit(AppRun& app, X11& x, unsigned long window) {
  x.RequestClose(window);
  auto status = app.Process().WaitExit(Clock::now() + kWait);
  ASSERT_TRUE(status) << "the app did not end after its window was closed" << app.Why();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << app.Why();
}

// ---------------------------------------------------------------------------------------
// Against a backend written here.

// The backend's page reports what it finds to the backend. On the first load it uses the
// app's operations; when the app says the backend went away it notes both notifications
// and reloads, which the app must answer with its offline page; when the backend's page
// comes back, the next load reports what was noted.
constexpr const char* kBackendPage = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Сервис</title>
<style>body{margin:0;padding:48px;background:#1F6F8B;color:#FFFFFF;font:20px sans-serif}</style>
</head><body><h1>Страница сервиса</h1><p>Сервис проверяет, что ему доступно в окне приложения.</p>
<script>
(async () => {
  const report = (key, value) => fetch('/report', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({key, value})});
  const settle = f => Promise.resolve().then(f).then(value => ({value}),
      e => ({error: String(e && e.message !== undefined ? e.message : e)}));
  const load = Number(sessionStorage.getItem('load') || 0) + 1;
  sessionStorage.setItem('load', String(load));
  const seen = [];
  let left = false;
  // What a script's requests get while the app counts the backend as away: a save and a
  // read must both fail visibly (503), never look answered.
  const status = p => p.then(r => r.status, e => 'error ' + e);
  const leave = async () => {
    if (left) return;
    left = true;
    sessionStorage.setItem('down', JSON.stringify(seen));
    sessionStorage.setItem('offline', JSON.stringify([
        await status(fetch('/api/answers', {method: 'POST', headers: {'Content-Type': 'application/json'},
            body: '{"answer":42}'})),
        await status(fetch('/api/lessons'))]));
    location.reload();
  };
  const onDown = what => { seen.push(what); if (seen.length === 2) leave(); else setTimeout(leave, 5000); };
  window.addEventListener('backend:down', () => onDown('window'));
  const rt = window.vestrel;
  if (rt && rt.events) rt.events.on('backend:down', (...args) => onDown('shell ' + args.join(' ')));
  await report('boot-' + load, {down: JSON.parse(sessionStorage.getItem('down')),
      offline: JSON.parse(sessionStorage.getItem('offline')),
      history: history.length, href: location.href});
  if (load > 1) return;
  const App = rt.bindings.main.App;
  const count = src => document.querySelectorAll('script[src="' + src + '"]').length;
  const ops = {
    runtime: count('/__vestrel/runtime.js'), ipc: count('/__vestrel/ipc.js'),
    headEnd: [...document.head.children].slice(-2).map(e => e.getAttribute('src')),
    fragment: await (await fetch('/fragment')).text(),
    BackendURL: await settle(() => App.BackendURL()),
    IsBackendUp: await settle(() => App.IsBackendUp()),
    PlatformInfo: await settle(() => App.PlatformInfo()),
    file: await settle(() => App.ReadFileAsBase64(FILE_PATH)),
    missing: await settle(() => App.ReadFileAsBase64(MISSING_PATH)),
    hidden: ['OnStartup', 'OnShutdown', 'onBackendReady', 'onBackendDown', 'onLoginCode']
        .filter(name => name in App),
  };
  await fetch('/cookie/set');
  ops.cookies = {page: document.cookie, sent: await (await fetch('/cookie/echo')).text()};
  await report('ops', ops);
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  await report('painted', true);
})();
</script></body></html>)html";

constexpr uint32_t kBackendPageColour = 0x1F6F8B;

constexpr const char* kFragment =
    "<!doctype html><html><head><title>Фрагмент</title></head><body>часть</body></html>";

void replaceOnce(std::string& s, std::string_view from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
}

class FakeBackend {
 public:
  FakeBackend(std::string filePath, std::string missingPath)
      : server_([this, filePath, missingPath](http::ResponseWriter& w, http::Request& r) {
          const std::string& p = r.Target.Path;
          if (p == "/health") {
            w.WriteHeader(healthy ? 200 : 503);
            ++healthAnswers;
          } else if (p == "/" && dropRoot) {
            ++rootsDropped;
            w.Abort();  // the connection closes with no answer at all
          } else if (p == "/" && redirectRoot.exchange(false)) {
            w.Header().Set("Location", "/offline");
            w.WriteHeader(302);
          } else if (p == "/") {
            std::string page = kBackendPage;
            replaceOnce(page, "FILE_PATH", json(filePath).dump());
            replaceOnce(page, "MISSING_PATH", json(missingPath).dump());
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            (void)w.Write(page);
          } else if (p == "/fragment") {
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            (void)w.Write(kFragment);
          } else if (p == "/cookie/set") {
            // One cookie that must outlive the app, one that must not.
            w.Header().Add("Set-Cookie", "kept=42; Path=/; Max-Age=3600; HttpOnly");
            w.Header().Add("Set-Cookie", "gone=1; Path=/");
            w.WriteHeader(204);
          } else if (p == "/cookie/echo") {
            w.Header().Set("Content-Type", "text/plain; charset=utf-8");
            (void)w.Write(r.Header.Get("Cookie"));
          } else if (p == "/report" && r.Method == "POST") {
            std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
            journal.PutReport(body);
            w.WriteHeader(204);
          } else {
            w.WriteHeader(404);
          }
        }) {}
  ~FakeBackend() { server_.Shutdown(1000ms); }

  Result<uint16_t> Start() {
    auto port = server_.Listen("127.0.0.1", backendPort());
    if (!port) return port;
    if (auto started = server_.Start(); !started) return Fail(started.error());
    return port;
  }

  std::atomic<bool> healthy{false};
  std::atomic<int> healthAnswers{0};      // health checks answered, healthy or not
  std::atomic<bool> redirectRoot{false};  // the next "/" is sent to the offline page
  std::atomic<bool> dropRoot{false};      // every "/" gets no answer, health stays fine
  std::atomic<int> rootsDropped{0};
  Journal journal;

 private:
  http::Server server_;
};

TEST(App, OfflineUntilTheBackendAnswersAndAgainWhenItGoes) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  makeFolders(dir);
  const std::string file = dir / "домашка.bin";
  ASSERT_TRUE(WriteFile(file, std::string("Задача №1\n\0\xfe\xff", 21)));

  FakeBackend backend(file, dir / "нет-такого.bin");
  auto started = backend.Start();
  ASSERT_TRUE(started) << "the fake backend cannot listen on " << kBackendURL << ": "
                       << started.error().Message();

  X11 x;
  X11 screen(/*ignoreErrors=*/true);
  ASSERT_TRUE(x.Connected() && screen.Connected()) << "no X display";

  AppRun app(dir);
  ASSERT_TRUE(app.Process().Started()) << "cannot start " << kAppBin;
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(window) << "the window never appeared" << app.Why();

  // Offline at first: the start path is answered with the offline page.
  ASSERT_TRUE(app.Within(kWait, [&] { return app.Log().find(kOfflineHit) != std::string::npos; }))
      << "the first load of / was not answered while the backend was down" << app.Why();
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, *window, offline))
      << "the offline page never showed its retry button" << app.Why();
  Screenshot("app-offline.png");

  // "Повторить" while the backend is still down: the offline page again, not an error.
  auto button = CentreOfColour(offline, kAccent);
  ASSERT_TRUE(button);
  size_t hits = occurrences(app.Log(), kOfflineHit);
  screen.Click(*window, button->first, button->second);
  ASSERT_TRUE(app.Within(kWait, [&] { return occurrences(app.Log(), kOfflineHit) > hits; }))
      << "the retry button did not load the start path again" << app.Why();
  ASSERT_TRUE(app.Within(kWait, [&] { return showsFrame(screen, *window, offline); }))
      << "a retry while offline did not end on the offline page" << app.Why();

  // The About box, from the application menu, by keyboard.
  x.Key("F10");
  x.Key("Down");
  x.Key("Return");
  auto about = x.WaitForWindow(kAboutTitle, Clock::now() + kWait);
  ASSERT_TRUE(about) << "the About box never opened" << app.Why();
  Frame aboutFrame;
  EXPECT_TRUE(app.Within(kWait, [&] {
    Frame a = screen.Capture(*about);
    std::this_thread::sleep_for(200ms);
    aboutFrame = screen.Capture(*about);
    return !aboutFrame.pixels.empty() && Similarity(a, aboutFrame) == 1.0;
  })) << "the About box never settled";
  EXPECT_GT(CountColour(aboutFrame, kAccent), 1000u) << "the About box shows no icon";
  Screenshot("app-about.png");
  x.Key("Escape");
  ASSERT_TRUE(x.WaitForWindowGone(kAboutTitle, Clock::now() + kWait)) << "the About box stayed";

  // The backend comes up: the next probe takes the app online and the page moves on; the
  // user lets it read the file it asks for.
  backend.healthy = true;
  ASSERT_TRUE(AnswerPrompt(x, kTitle, *window, true, Clock::now() + kWait))
      << "the page's file read was not put to the user" << app.Why();
  std::optional<json> ops;
  ASSERT_TRUE(app.Within(kWait, [&] { return (ops = backend.journal.Get("ops")).has_value(); }))
      << "the backend's page never reported" << app.Why();
  ASSERT_TRUE(app.Within(kWait, [&] { return backend.journal.Get("painted").has_value(); }))
      << app.Why();
  ASSERT_TRUE(painted(app, screen, *window, kBackendPageColour, 100000))
      << "the backend's page never filled the window" << app.Why();
  Screenshot("app-backend.png");
  // Switched off at once: the three failures that take the app offline come no later.
  backend.healthy = false;
  const size_t logAtDown = app.Log().size();

  // Both scripts: once from the shell's own page handling of "/", once from the app just
  // before the head's end; a page fetched at another path gets only the app's.
  EXPECT_EQ((*ops)["runtime"], 2) << *ops;
  EXPECT_EQ((*ops)["ipc"], 2) << *ops;
  EXPECT_EQ((*ops)["headEnd"], json::array({"/__vestrel/runtime.js", "/__vestrel/ipc.js"}));
  const std::string tags =
      R"(<script src="/__vestrel/runtime.js"></script><script src="/__vestrel/ipc.js"></script>)";
  EXPECT_EQ((*ops)["fragment"], "<!doctype html><html><head><title>Фрагмент</title>" + tags +
                                    "</head><body>часть</body></html>");
  // The operations, answered from the backend's page.
  EXPECT_EQ((*ops)["BackendURL"], json({{"value", kBackendURL}}));
  EXPECT_EQ((*ops)["IsBackendUp"], json({{"value", true}}));
  EXPECT_EQ((*ops)["PlatformInfo"], json({{"value",
                                           {{"os", "linux"},
                                            {"arch", std::string(kArch)},
                                            {"env", std::string(shell::kShellIdentifier)},
                                            {"backendURL", kBackendURL}}}}));
  EXPECT_EQ((*ops)["file"], json({{"value", "0JfQsNC00LDRh9CwIOKEljEKAP7/"}}));
  std::string missing = (*ops)["missing"].value("error", "");
  EXPECT_TRUE(missing.starts_with("read file: ") &&
              missing.find("нет-такого.bin") != std::string::npos)
      << (*ops)["missing"];
  EXPECT_EQ((*ops)["hidden"], json::array());
  // Both of the backend's cookies are sent back; the page sees the one that is not HttpOnly,
  // as in a browser.
  EXPECT_EQ((*ops)["cookies"]["page"], "gone=1");
  std::string sent = (*ops)["cookies"]["sent"];
  EXPECT_NE(sent.find("kept=42"), std::string::npos) << sent;
  EXPECT_NE(sent.find("gone=1"), std::string::npos) << sent;

  // The backend goes away: after three failed probes the page hears of it and reloads,
  // and the app answers with its offline page.
  ASSERT_TRUE(app.Within(
      kWaitDown, [&] { return app.Log().find(kOfflineHit, logAtDown) != std::string::npos; }))
      << "no load of / was answered offline after the backend went down" << app.Why();
  ASSERT_TRUE(app.Within(kWait, [&] { return showsFrame(screen, *window, offline); }))
      << "the offline page did not come back" << app.Why();
  Screenshot("app-offline-again.png");

  // And comes back: the offline page leaves for the backend's page by itself.
  backend.healthy = true;
  std::optional<json> second;
  ASSERT_TRUE(
      app.Within(kWait, [&] { return (second = backend.journal.Get("boot-2")).has_value(); }))
      << "the backend's page did not come back" << app.Why();
  // The window event first, then the shell's event with the backend URL.
  EXPECT_EQ((*second)["down"], json::array({"window", "shell " + kBackendURL}));
  // While offline, a saved answer and an API read were told the truth.
  EXPECT_EQ((*second)["offline"], json::array({503, 503})) << *second;
  // The offline page replaced itself each time: one history entry.
  EXPECT_EQ((*second)["history"], 1) << *second;
  EXPECT_TRUE(testing::OnAppOrigin((*second)["href"].get<std::string>(), "/")) << (*second)["href"];

  closeAndExpectCleanExit(app, x, *window);

  const std::string log = app.Log();
  EXPECT_EQ(occurrences(log, "STATE TRANSITION: Offline → Online (URL=" + kBackendURL + ")"), 2u)
      << Tail(log);
  // Only the cookie with an expiry is in the session file.
  json session = json::parse(ReadFile(dir / "config/Vestrel/session.json"), nullptr, false);
  ASSERT_TRUE(session.is_array()) << session;
  ASSERT_EQ(session.size(), 1u) << session;
  EXPECT_EQ(session[0]["name"], "kept");
  EXPECT_EQ(session[0]["value"], "42");
  EXPECT_EQ(session[0]["path"], "/");
}

// The offline page's retry, pressed once the backend is back: the press's own load of "/"
// still gets the offline page (the app counted the backend as away), asks for a probe,
// and that probe takes the app online while the new offline page is still loading, before
// its listeners exist. The page must leave anyway, by asking whether the backend is up.
// The race is not certain to happen; the second showing of the offline page below makes
// the check certain.
TEST(App, ARetryPressJustAfterTheBackendCameBackLeavesTheOfflinePage) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  makeFolders(dir);
  FakeBackend backend(dir / "a.bin", dir / "b.bin");
  auto started = backend.Start();
  ASSERT_TRUE(started) << "the fake backend cannot listen on " << kBackendURL << ": "
                       << started.error().Message();
  X11 x;
  X11 screen(/*ignoreErrors=*/true);
  ASSERT_TRUE(x.Connected() && screen.Connected()) << "no X display";

  AppRun app(dir);
  ASSERT_TRUE(app.Process().Started()) << "cannot start " << kAppBin;
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(window) << "the window never appeared" << app.Why();
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, *window, offline))
      << "the offline page never showed its retry button" << app.Why();
  auto button = CentreOfColour(offline, kAccent);
  ASSERT_TRUE(button);
  // The first load of "/" asked for a check of its own, which runs a second after the one
  // at start, and the offline page can be on screen before it: the backend may come back
  // only once every check asked for so far (and the one at start) has had its answer, or
  // one of them, not the press, would find it. A request that came while a check was due
  // anyway shares its answer, and then this waits for the next regular check.
  ASSERT_TRUE(app.Within(kWait, [&] {
    return app.Log().find("probe requested: retry: GET /") != std::string::npos;
  })) << app.Why();
  const int checks = 1 + static_cast<int>(occurrences(app.Log(), "probe requested: "));
  ASSERT_TRUE(app.Within(kWait, [&] { return backend.healthAnswers >= checks; }))
      << "the checks asked for never came" << app.Why();

  backend.healthy = true;
  // And without any race: the backend sends its start page to the offline page once, so
  // the offline page is shown while the app is already Online, long after the transition.
  // No notification will ever come; it must leave all the same.
  backend.redirectRoot = true;
  const size_t logBefore = app.Log().size();
  screen.Click(*window, button->first, button->second);
  std::optional<json> boot;
  ASSERT_TRUE(app.Within(kWait, [&] { return (boot = backend.journal.Get("boot-1")).has_value(); }))
      << "the offline page stayed after the retry" << app.Why();
  const std::string log = app.Log().substr(logBefore);
  // The press came first and asked for the probe that found the backend.
  const size_t press = log.find("probe requested: retry: GET /");
  const size_t online = log.find("STATE TRANSITION: Offline → Online");
  EXPECT_NE(press, std::string::npos) << Tail(log);
  EXPECT_NE(online, std::string::npos) << Tail(log);
  EXPECT_LT(press, online) << Tail(log);
  EXPECT_FALSE(backend.redirectRoot) << "the start page was never sent to the offline page";
  // Every way off the offline page replaces it: one history entry.
  EXPECT_EQ((*boot)["history"], 1) << *boot;
  EXPECT_TRUE(testing::OnAppOrigin((*boot)["href"].get<std::string>(), "/")) << (*boot)["href"];
  ASSERT_TRUE(painted(app, screen, *window, kBackendPageColour, 100000))
      << "the backend's page never filled the window" << app.Why();

  closeAndExpectCleanExit(app, x, *window);
}

// An outage that starts during a page load and ends before the app counts the service as
// gone (three failed probes): the load gets the offline page while the app still says the
// service is up, so no transition will ever be told. The offline page must leave by itself
// once the service answers, after its first quick retries have failed too.
TEST(App, AShortOutageDuringALoadDoesNotLeaveTheOfflinePageForever) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  makeFolders(dir);
  FakeBackend backend(dir / "a.bin", dir / "b.bin");
  backend.healthy = true;
  auto started = backend.Start();
  ASSERT_TRUE(started) << "the fake backend cannot listen on " << kBackendURL << ": "
                       << started.error().Message();
  X11 x;
  X11 screen(/*ignoreErrors=*/true);
  ASSERT_TRUE(x.Connected() && screen.Connected()) << "no X display";

  AppRun app(dir);
  ASSERT_TRUE(app.Process().Started()) << "cannot start " << kAppBin;
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(window) << "the window never appeared" << app.Why();
  ASSERT_TRUE(app.Within(kWait, [&] { return backend.journal.Get("painted").has_value(); }))
      << "the backend's page never came" << app.Why();

  // Pages fail, probes do not; the user reloads.
  backend.dropRoot = true;
  x.Key("F5");
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, *window, offline))
      << "a load that got no answer did not end on the offline page" << app.Why();
  // Its quick retries fail too (the first load and two more), then the outage ends.
  ASSERT_TRUE(app.Within(kWait, [&] { return backend.rootsDropped >= 3; }))
      << "the offline page did not retry; loads of / dropped: " << backend.rootsDropped
      << app.Why();
  std::this_thread::sleep_for(1s);
  backend.dropRoot = false;

  std::optional<json> boot;
  ASSERT_TRUE(app.Within(kWait, [&] { return (boot = backend.journal.Get("boot-2")).has_value(); }))
      << "the offline page stayed after the service came back" << app.Why();
  EXPECT_EQ(occurrences(app.Log(), "STATE TRANSITION: Offline → Online"), 1u)
      << "the app counted the service as gone: the case above was not the one meant"
      << Tail(app.Log());
  ASSERT_TRUE(painted(app, screen, *window, kBackendPageColour, 100000)) << app.Why();

  closeAndExpectCleanExit(app, x, *window);
}

// ---------------------------------------------------------------------------------------
// Against the stand-in service: its start page runs every page operation and reports what
// it saw to the stand-in (GET /__standin/reports), keeping reports made while the app
// shows its offline page until they can be sent.

#ifdef VESTREL_STANDIN_BIN

class StandIn {
 public:
  explicit StandIn(const ScratchDir& dir)
      : dir_(dir),
        child_({VESTREL_STANDIN_BIN, "--listen", "127.0.0.1:" + std::to_string(backendPort()),
                "--down", "--autotest"},
               {}, dir / "standin.out") {}

  bool Listening() {
    return WaitUntil(Clock::now() + kWait,
                     [&] {
                       return !child_.Running() ||
                              ReadFile(dir_ / "standin.out").find("listening on") !=
                                  std::string::npos;
                     }) &&
           child_.Running();
  }
  std::string Output() { return child_.Describe() + ": " + Tail(ReadFile(dir_ / "standin.out")); }

  bool SetHealth(const char* state) {
    return HttpCall("POST", kBackendURL + "/__standin/health?state=" + state).status == 200;
  }
  json Reports() {
    json all =
        json::parse(HttpCall("GET", kBackendURL + "/__standin/reports").body, nullptr, false);
    return all.is_array() ? all : json::array();
  }
  void ClearReports() { HttpCall("DELETE", kBackendURL + "/__standin/reports"); }
  Child& Process() { return child_; }

 private:
  const ScratchDir& dir_;
  Child child_;
};

// The first element from index from on that matches.
std::optional<json> findFirst(const json& list, const std::function<bool(const json&)>& match,
                              size_t from = 0) {
  for (size_t i = from; i < list.size(); ++i) {
    if (match(list[i])) return list[i];
  }
  return std::nullopt;
}

auto kind(const std::string& k, const std::string& page = "") {
  return [k, page](const json& r) {
    return r.value("kind", "") == k && (page.empty() || r.value("page", "") == page);
  };
}

// The background of the stand-in's cards.
constexpr uint32_t kStandInCard = 0xFFFDF9;

TEST(App, SignsInThroughTheBrowserAndStaysSignedIn) {
  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  makeFolders(dir);
  StandIn standin(dir);
  ASSERT_TRUE(standin.Listening()) << "the stand-in did not start: " << standin.Output();

  X11 x;
  X11 screen(/*ignoreErrors=*/true);
  ASSERT_TRUE(x.Connected() && screen.Connected()) << "no X display";
  Frame offline;
  json reports;
  auto waitReport = [&](AppRun& app, const std::function<bool(const json&)>& match,
                        size_t from = 0) {
    std::optional<json> found;
    app.Within(kWait, [&] {
      reports = standin.Reports();
      return (found = findFirst(reports, match, from)).has_value();
    });
    return found;
  };

  {
    AppRun app(dir);
    auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
    ASSERT_TRUE(window) << "the window never appeared" << app.Why();
    ASSERT_TRUE(captureOffline(app, screen, *window, offline))
        << "the offline page never showed while the stand-in was down" << app.Why();
    Screenshot("standin-offline.png");

    ASSERT_TRUE(standin.SetHealth("up")) << standin.Output();
    auto ops = waitReport(app, kind("ops", "home"));
    ASSERT_TRUE(ops) << "the start page never reported its operations" << app.Why()
                     << "\n--- reports: " << reports.dump();
    json d = (*ops)["data"];
    EXPECT_EQ(d["BackendURL"], json({{"ok", true}, {"value", kBackendURL}}));
    EXPECT_EQ(d["IsBackendUp"], json({{"ok", true}, {"value", true}}));
    EXPECT_EQ(d["PlatformInfo"]["value"]["backendURL"], kBackendURL);
    EXPECT_EQ(d["PlatformInfo"]["value"].size(), 4u) << d["PlatformInfo"];
    EXPECT_TRUE(d["ReadFileAsBase64Missing"].value("error", "").starts_with("read file: "))
        << d["ReadFileAsBase64Missing"];
    ASSERT_EQ(d["LoginPort"]["ok"], true) << d["LoginPort"];
    const int loginPort = d["LoginPort"]["value"];
    EXPECT_EQ(d["LoginPortAgain"], d["LoginPort"]);
    auto loaded = findFirst(reports, kind("loaded", "home"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["data"]["signedIn"], false);
    EXPECT_TRUE(testing::OnAppOrigin((*loaded)["data"]["href"].get<std::string>(), "/"))
        << (*loaded)["data"]["href"];
    ASSERT_TRUE(waitReport(app, kind("checks", "home"))) << app.Why();
    Screenshot("standin-start.png");

    // The user's browser: the stand-in's sign-in page sends it on to the app's listener.
    HttpResult signin = HttpCall("GET", kBackendURL + "/signin?port=" + std::to_string(loginPort));
    ASSERT_EQ(signin.status, 302) << signin.error << signin.body;
    const std::string location(signin.header.Get("Location"));
    const std::string prefix = "http://127.0.0.1:" + std::to_string(loginPort) + "/auth?code=";
    ASSERT_TRUE(location.starts_with(prefix)) << location;
    const std::string code = location.substr(prefix.size());
    HttpResult callback = HttpCall("GET", location);
    EXPECT_EQ(callback.status, 200) << callback.error;
    EXPECT_EQ(callback.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(callback.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(callback.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_NE(callback.body.find("Готово"), std::string::npos) << callback.body;

    // The page gets the code, trades it for a session and asks who it is.
    auto me = waitReport(app, kind("me"));
    ASSERT_TRUE(me) << "the page never asked who is signed in" << app.Why()
                    << "\n--- reports: " << reports.dump();
    EXPECT_EQ((*me)["data"]["json"]["signedIn"], true) << *me;
    auto auth = findFirst(reports, [](const json& r) {
      return r.value("kind", "") == "event" && r["data"].value("name", "") == "vestrel:auth";
    });
    ASSERT_TRUE(auth) << reports.dump();
    EXPECT_EQ((*auth)["data"]["args"], json::array({code}));
    EXPECT_TRUE(x.Viewable(*window));
    // Then a redirect to the service's own origin ends on the target, on the app's origin.
    auto lesson = waitReport(app, kind("loaded", "lesson"));
    ASSERT_TRUE(lesson) << "the redirect after sign-in never ended on its target" << app.Why()
                        << "\n--- reports: " << reports.dump();
    EXPECT_TRUE(testing::OnAppOrigin((*lesson)["data"]["href"].get<std::string>(), "/lesson?id=1"))
        << (*lesson)["data"]["href"];
    EXPECT_EQ((*lesson)["data"]["signedIn"], true);
    if ((*lesson)["data"].contains("cookie")) {
      EXPECT_EQ((*lesson)["data"]["cookie"].get<std::string>().find("session="), std::string::npos);
    }
    EXPECT_TRUE(painted(app, screen, *window, kStandInCard, 20000)) << app.Why();
    Screenshot("standin-lesson.png");

    // The session cookie is in the app's session file, with an expiry.
    json session = json::parse(ReadFile(dir / "config/Vestrel/session.json"), nullptr, false);
    auto cookie = findFirst(session.is_array() ? session : json::array(),
                            [](const json& c) { return c.value("name", "") == "session"; });
    ASSERT_TRUE(cookie) << session;
    EXPECT_EQ((*cookie)["value"].get<std::string>().size(), 64u) << *cookie;
    EXPECT_FALSE((*cookie)["expires"].get<std::string>().empty());

    closeAndExpectCleanExit(app, x, *window);
    if (HasFatalFailure()) return;
  }

  // Started again: still signed in.
  standin.ClearReports();
  {
    AppRun app(dir);
    auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
    ASSERT_TRUE(window) << "the window never appeared the second time" << app.Why();
    auto loaded = waitReport(app, kind("loaded", "home"));
    ASSERT_TRUE(loaded) << "the start page never loaded after a restart" << app.Why();
    EXPECT_EQ((*loaded)["data"]["signedIn"], true) << *loaded;
    auto checks = waitReport(app, kind("checks", "home"));
    ASSERT_TRUE(checks) << app.Why();
    // What reached the service: the session cookie (its value hidden by the stand-in).
    std::string sent = (*checks)["data"]["echo"]["headers"].value("Cookie", "");
    EXPECT_NE(sent.find("session=hidden"), std::string::npos) << (*checks)["data"]["echo"];
    Screenshot("standin-signed-in.png");

    // The service goes down: the page hears of it and reloads into the offline page.
    const size_t logAtDown = app.Log().size();
    ASSERT_TRUE(standin.SetHealth("down"));
    ASSERT_TRUE(app.Within(
        kWaitDown, [&] { return app.Log().find(kOfflineHit, logAtDown) != std::string::npos; }))
        << "no load of / was answered offline after the stand-in went down" << app.Why();
    ASSERT_TRUE(app.Within(kWait, [&] { return showsFrame(screen, *window, offline); }))
        << "the offline page did not come back" << app.Why();
    Screenshot("standin-offline-again.png");

    // Up again: the start page returns and sends what it kept while it could not.
    const size_t seen = standin.Reports().size();
    ASSERT_TRUE(standin.SetHealth("up"));
    auto back = waitReport(app, kind("loaded", "home"), seen);
    ASSERT_TRUE(back) << "the start page did not come back" << app.Why()
                      << "\n--- reports: " << reports.dump();
    auto down = findFirst(reports, [](const json& r) {
      return r.value("kind", "") == "event" && r["data"].value("name", "") == "backend:down";
    });
    ASSERT_TRUE(down) << reports.dump();
    EXPECT_EQ((*down)["data"]["args"], json::array({kBackendURL}));
    EXPECT_TRUE(findFirst(reports, [](const json& r) {
      return r.value("kind", "") == "window-event" && r["data"].value("name", "") == "backend:down";
    })) << reports.dump();
    EXPECT_NE((*back)["load"], (*loaded)["load"]);
    ASSERT_TRUE(waitReport(app, kind("checks", "home"), seen)) << app.Why();
    Screenshot("standin-back.png");

    closeAndExpectCleanExit(app, x, *window);
  }

  auto stopped = standin.Process().Stop();
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << standin.Output();
}

#endif  // VESTREL_STANDIN_BIN

}  // namespace
}  // namespace vestrel::e2e
