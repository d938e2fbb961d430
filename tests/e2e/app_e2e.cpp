// The whole app in a real window (app_window.h): the test plays the backend (or drives the
// stand-in service), the user (clicks, keys, closing the window) and the user's browser
// (sign-in), and reads what the pages report back to the backend.
//
// The app's own offline page never talks to anyone, so the test recognises it on screen:
// by its button colour, once it has stopped changing.
//
// Availability follows the app's fixed rhythm (a probe every 10 s, offline after three
// failures in a row), so a test that sees the backend go takes about a minute. Every wait
// is bounded.
//
// Set VESTREL_E2E_SCREENSHOTS=<dir> to keep screenshots of every stage.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/body.h"
#include "platform/http/server.h"
#include "platform/shell/identity.h"
#include "tests/support/app_user.h"
#include "tests/support/app_window.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/http_call.h"
#include "tests/support/journal.h"
#include "tests/support/wait.h"
#include "tests/support/x11.h"

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAboutTitle = "О программе";
constexpr auto kWait = kAppWait;
// Going offline needs three failed probes.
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

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The offline page once it has stopped changing.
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

// ---------------------------------------------------------------------------------------
// Against a backend written here.

// The backend's page reports what it finds to the backend. On the first load it uses the
// app's operations (where the test looks at them: one is a file read the user is asked
// about) and then reports it has painted; when the app says the backend went away it notes both
// notifications and reloads, which the app must answer with its offline page; when the backend's
// page comes back, the next load reports what was noted.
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
  if (WITH_OPS) {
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
  }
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
  // withOps: the page's first load uses the app's operations, reading filePath (with the
  // user's word) and missingPath.
  FakeBackend(std::string filePath, std::string missingPath, bool withOps)
      : server_([this, filePath, missingPath, withOps](http::ResponseWriter& w, http::Request& r) {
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
            replaceOnce(page, "WITH_OPS", withOps ? "true" : "false");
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

  http::Server& Server() { return server_; }

  std::atomic<bool> healthy{false};
  std::atomic<int> healthAnswers{0};      // health checks answered, healthy or not
  std::atomic<bool> redirectRoot{false};  // the next "/" is sent to the offline page
  std::atomic<bool> dropRoot{false};      // every "/" gets no answer, health stays fine
  std::atomic<int> rootsDropped{0};
  Journal journal;

 private:
  http::Server server_;
};

// The app against the backend written here, in a window of its own.
class App : public AppWindowTest {
 protected:
  // The backend, answering its health checks as healthy says, and serving.
  void ServeBackend(bool healthy, bool withOps = false) {
    backend_ = std::make_unique<FakeBackend>(File(), Dir() / "нет-такого.bin", withOps);
    backend_->healthy = healthy;
    ASSERT_TRUE(Serve(backend_->Server()));
  }
  // The app started and its window shown.
  void LaunchWindow() {
    ASSERT_TRUE(x.Connected() && screen.Connected()) << "no X display";
    app_ = Launch();
    ASSERT_TRUE(app_->Started());
    auto window = x.WaitForWindow(kAppTitle, Clock::now() + kWait);
    ASSERT_TRUE(window) << "the window never appeared" << app_->Why();
    window_ = *window;
  }
  // The file the backend's page asks to read.
  std::string File() const { return Dir() / "домашка.bin"; }

  FakeBackend& Backend() { return *backend_; }
  AppRun& Run() { return *app_; }
  unsigned long Window() const { return window_; }

  X11 x;
  X11 screen{/*ignoreErrors=*/true};

 private:
  std::unique_ptr<FakeBackend> backend_;
  std::unique_ptr<AppRun> app_;
  unsigned long window_ = 0;
};

TEST_F(App, TheOfflinePageShowsUntilTheBackendAnswersAndARetryWhileDownStaysOnIt) {
  ASSERT_NO_FATAL_FAILURE(ServeBackend(/*healthy=*/false));
  ASSERT_NO_FATAL_FAILURE(LaunchWindow());
  AppRun& app = Run();

  // Offline at first: the start path is answered with the offline page.
  ASSERT_TRUE(app.Within(kWait, [&] { return app.Log().find(kOfflineHit) != std::string::npos; }))
      << "the first load of / was not answered while the backend was down" << app.Why();
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, Window(), offline))
      << "the offline page never showed its retry button" << app.Why();
  Screenshot("app-offline.png");

  // "Повторить" while the backend is still down: the offline page again, not an error.
  auto button = CentreOfColour(offline, kAccent);
  ASSERT_TRUE(button);
  size_t hits = occurrences(app.Log(), kOfflineHit);
  screen.Click(Window(), button->first, button->second);
  ASSERT_TRUE(app.Within(kWait, [&] { return occurrences(app.Log(), kOfflineHit) > hits; }))
      << "the retry button did not load the start path again" << app.Why();
  ASSERT_TRUE(app.Within(kWait, [&] { return showsFrame(screen, Window(), offline); }))
      << "a retry while offline did not end on the offline page" << app.Why();

  // The backend comes up: the next probe takes the app online and the offline page leaves
  // for the backend's page by itself.
  Backend().healthy = true;
  ASSERT_TRUE(app.Within(kWait, [&] { return Backend().journal.Get("painted").has_value(); }))
      << "the backend's page never came" << app.Why();
  ASSERT_TRUE(painted(app, screen, Window(), kBackendPageColour, 100000))
      << "the backend's page never filled the window" << app.Why();
  Screenshot("app-backend.png");

  app.CloseAndExpectCleanExit(x, Window());
}

TEST_F(App, TheAboutBoxOpensFromTheMenuByKeyboardWithTheAppsIcon) {
  ASSERT_NO_FATAL_FAILURE(LaunchWindow());
  AppRun& app = Run();
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, Window(), offline))
      << "the offline page never showed" << app.Why();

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

  app.CloseAndExpectCleanExit(x, Window());
}

TEST_F(App, TheBackendsPageHasTheAppsScriptsOperationsAndCookies) {
  ASSERT_TRUE(WriteFile(File(), std::string("Задача №1\n\0\xfe\xff", 21)));
  ASSERT_NO_FATAL_FAILURE(ServeBackend(/*healthy=*/true, /*withOps=*/true));
  ASSERT_NO_FATAL_FAILURE(LaunchWindow());
  AppRun& app = Run();
  const std::string backendURL = BackendURL();

  // The user lets the page read the file it asks for.
  ASSERT_TRUE(AnswerPrompt(x, kAppTitle, Window(), true, Clock::now() + kWait))
      << "the page's file read was not put to the user" << app.Why();
  std::optional<json> ops;
  ASSERT_TRUE(app.Within(kWait, [&] { return (ops = Backend().journal.Get("ops")).has_value(); }))
      << "the backend's page never reported" << app.Why();
  ASSERT_TRUE(app.Within(kWait, [&] { return Backend().journal.Get("painted").has_value(); }))
      << app.Why();
  ASSERT_TRUE(painted(app, screen, Window(), kBackendPageColour, 100000))
      << "the backend's page never filled the window" << app.Why();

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
  EXPECT_EQ((*ops)["BackendURL"], json({{"value", backendURL}}));
  EXPECT_EQ((*ops)["IsBackendUp"], json({{"value", true}}));
  EXPECT_EQ((*ops)["PlatformInfo"], json({{"value",
                                           {{"os", "linux"},
                                            {"arch", std::string(kArch)},
                                            {"env", std::string(shell::kShellIdentifier)},
                                            {"backendURL", backendURL}}}}));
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

  app.CloseAndExpectCleanExit(x, Window());

  // Only the cookie with an expiry is in the session file.
  json session = json::parse(ReadFile(Dir() / "config/Vestrel/session.json"), nullptr, false);
  ASSERT_TRUE(session.is_array()) << session;
  ASSERT_EQ(session.size(), 1u) << session;
  EXPECT_EQ(session[0]["name"], "kept");
  EXPECT_EQ(session[0]["value"], "42");
  EXPECT_EQ(session[0]["path"], "/");
}

TEST_F(App, WhenTheBackendGoesThePageHearsOfItAndTheOfflinePageShowsUntilItComesBack) {
  ASSERT_NO_FATAL_FAILURE(ServeBackend(/*healthy=*/true));
  ASSERT_NO_FATAL_FAILURE(LaunchWindow());
  AppRun& app = Run();
  const std::string backendURL = BackendURL();
  ASSERT_TRUE(app.Within(kWait, [&] { return Backend().journal.Get("painted").has_value(); }))
      << "the backend's page never came" << app.Why();
  ASSERT_TRUE(painted(app, screen, Window(), kBackendPageColour, 100000))
      << "the backend's page never filled the window" << app.Why();

  // The backend goes away: after three failed probes the page hears of it and reloads,
  // and the app answers with its offline page.
  const size_t logAtDown = app.Log().size();
  Backend().healthy = false;
  ASSERT_TRUE(app.Within(
      kWaitDown, [&] { return app.Log().find(kOfflineHit, logAtDown) != std::string::npos; }))
      << "no load of / was answered offline after the backend went down" << app.Why();
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, Window(), offline))
      << "the offline page did not come" << app.Why();
  Screenshot("app-offline-again.png");

  // And comes back: the offline page leaves for the backend's page by itself.
  Backend().healthy = true;
  std::optional<json> second;
  ASSERT_TRUE(
      app.Within(kWait, [&] { return (second = Backend().journal.Get("boot-2")).has_value(); }))
      << "the backend's page did not come back" << app.Why();
  // The window event first, then the shell's event with the backend URL.
  EXPECT_EQ((*second)["down"], json::array({"window", "shell " + backendURL}));
  // While offline, a saved answer and an API read were told the truth.
  EXPECT_EQ((*second)["offline"], json::array({503, 503})) << *second;
  // The offline page replaced itself each time: one history entry.
  EXPECT_EQ((*second)["history"], 1) << *second;
  EXPECT_TRUE(testing::OnAppOrigin((*second)["href"].get<std::string>(), "/")) << (*second)["href"];

  app.CloseAndExpectCleanExit(x, Window());

  const std::string log = app.Log();
  EXPECT_EQ(occurrences(log, "STATE TRANSITION: Offline → Online (URL=" + backendURL + ")"), 2u)
      << Tail(log);
}
// The offline page's retry, pressed once the backend is back: the press's own load of "/"
// still gets the offline page (the app counted the backend as away), asks for a probe,
// and that probe takes the app online while the new offline page is still loading, before
// its listeners exist. The page must leave anyway, by asking whether the backend is up.
// The race is not certain to happen; the second showing of the offline page below makes
// the check certain.
TEST_F(App, ARetryPressJustAfterTheBackendCameBackLeavesTheOfflinePage) {
  ASSERT_NO_FATAL_FAILURE(ServeBackend(/*healthy=*/false));
  ASSERT_NO_FATAL_FAILURE(LaunchWindow());
  AppRun& app = Run();
  FakeBackend& backend = Backend();
  const unsigned long window = Window();
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, window, offline))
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
  screen.Click(window, button->first, button->second);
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
  ASSERT_TRUE(painted(app, screen, window, kBackendPageColour, 100000))
      << "the backend's page never filled the window" << app.Why();

  app.CloseAndExpectCleanExit(x, window);
}

// An outage that starts during a page load and ends before the app counts the service as
// gone (three failed probes): the load gets the offline page while the app still says the
// service is up, so no transition will ever be told. The offline page must leave by itself
// once the service answers, after its first quick retries have failed too.
TEST_F(App, AShortOutageDuringALoadDoesNotLeaveTheOfflinePageForever) {
  ASSERT_NO_FATAL_FAILURE(ServeBackend(/*healthy=*/true));
  ASSERT_NO_FATAL_FAILURE(LaunchWindow());
  AppRun& app = Run();
  FakeBackend& backend = Backend();
  const unsigned long window = Window();
  ASSERT_TRUE(app.Within(kWait, [&] { return backend.journal.Get("painted").has_value(); }))
      << "the backend's page never came" << app.Why();

  // Pages fail, probes do not; the user reloads.
  backend.dropRoot = true;
  x.Key("F5");
  Frame offline;
  ASSERT_TRUE(captureOffline(app, screen, window, offline))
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
  ASSERT_TRUE(painted(app, screen, window, kBackendPageColour, 100000)) << app.Why();

  app.CloseAndExpectCleanExit(x, window);
}

// ---------------------------------------------------------------------------------------
// Against the stand-in service: its start page runs every page operation and reports what
// it saw to the stand-in (GET /__standin/reports), keeping reports made while the app
// shows its offline page until they can be sent.

#ifdef VESTREL_STANDIN_BIN

// The stand-in on a free loopback port of its own, which it names as it starts.
class StandIn {
 public:
  explicit StandIn(const ScratchDir& dir)
      : dir_(dir),
        child_({VESTREL_STANDIN_BIN, "--listen", "127.0.0.1:0", "--down", "--autotest"}, {},
               dir / "standin.out") {}

  // Its port once it listens; 0 when it did not start.
  uint16_t Listening() {
    const std::string prefix = "listening on ";
    std::string out;
    WaitUntil(Clock::now() + kWait, [&] {
      out = ReadFile(dir_ / "standin.out");
      return !child_.Running() || out.find('\n', out.find(prefix)) != std::string::npos;
    });
    const size_t at = out.find(prefix);
    if (!child_.Running() || at == std::string::npos) return 0;
    url_ = out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
    return PortOf(url_);
  }
  const std::string& URL() const { return url_; }
  std::string Output() { return child_.Describe() + ": " + Tail(ReadFile(dir_ / "standin.out")); }

  bool SetHealth(const char* state) {
    return HttpCall("POST", url_ + "/__standin/health?state=" + state).status == 200;
  }
  json Reports() {
    json all = json::parse(HttpCall("GET", url_ + "/__standin/reports").body, nullptr, false);
    return all.is_array() ? all : json::array();
  }
  void ClearReports() { HttpCall("DELETE", url_ + "/__standin/reports"); }
  Child& Process() { return child_; }

 private:
  const ScratchDir& dir_;
  Child child_;
  std::string url_;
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

class AppWithTheStandIn : public AppWindowTest {};

TEST_F(AppWithTheStandIn, SignsInThroughTheBrowserAndStaysSignedIn) {
  StandIn standin(Dir());
  const uint16_t port = standin.Listening();
  ASSERT_NE(port, 0) << "the stand-in did not start: " << standin.Output();
  BackendAt(port);
  const std::string backendURL = standin.URL();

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
    auto run = Launch();
    AppRun& app = *run;
    auto window = x.WaitForWindow(kAppTitle, Clock::now() + kWait);
    ASSERT_TRUE(window) << "the window never appeared" << app.Why();
    ASSERT_TRUE(captureOffline(app, screen, *window, offline))
        << "the offline page never showed while the stand-in was down" << app.Why();
    Screenshot("standin-offline.png");

    ASSERT_TRUE(standin.SetHealth("up")) << standin.Output();
    auto ops = waitReport(app, kind("ops", "home"));
    ASSERT_TRUE(ops) << "the start page never reported its operations" << app.Why()
                     << "\n--- reports: " << reports.dump();
    json d = (*ops)["data"];
    EXPECT_EQ(d["BackendURL"], json({{"ok", true}, {"value", backendURL}}));
    EXPECT_EQ(d["IsBackendUp"], json({{"ok", true}, {"value", true}}));
    EXPECT_EQ(d["PlatformInfo"]["value"]["backendURL"], backendURL);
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
    HttpResult signin = HttpCall("GET", backendURL + "/signin?port=" + std::to_string(loginPort));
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
    json session = json::parse(ReadFile(Dir() / "config/Vestrel/session.json"), nullptr, false);
    auto cookie = findFirst(session.is_array() ? session : json::array(),
                            [](const json& c) { return c.value("name", "") == "session"; });
    ASSERT_TRUE(cookie) << session;
    EXPECT_EQ((*cookie)["value"].get<std::string>().size(), 64u) << *cookie;
    EXPECT_FALSE((*cookie)["expires"].get<std::string>().empty());

    app.CloseAndExpectCleanExit(x, *window);
    if (HasFatalFailure()) return;
  }

  // Started again: still signed in.
  standin.ClearReports();
  {
    auto run = Launch();
    AppRun& app = *run;
    auto window = x.WaitForWindow(kAppTitle, Clock::now() + kWait);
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
    EXPECT_EQ((*down)["data"]["args"], json::array({backendURL}));
    EXPECT_TRUE(findFirst(reports, [](const json& r) {
      return r.value("kind", "") == "window-event" && r["data"].value("name", "") == "backend:down";
    })) << reports.dump();
    EXPECT_NE((*back)["load"], (*loaded)["load"]);
    ASSERT_TRUE(waitReport(app, kind("checks", "home"), seen)) << app.Why();
    Screenshot("standin-back.png");

    app.CloseAndExpectCleanExit(x, *window);
  }

  auto stopped = standin.Process().Stop();
  EXPECT_TRUE(stopped && WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << standin.Output();
}

#endif  // VESTREL_STANDIN_BIN

}  // namespace
}  // namespace vestrel::e2e
