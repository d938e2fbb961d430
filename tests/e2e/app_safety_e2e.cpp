// The whole app in a real window, against what another site or program can do to it: a
// frame of another origin on a service page, a page in the user's browser that found the
// sign-in port, and the user starting the app a second time.
//
// Every wait is bounded; servers listen on 127.0.0.1 only and are stopped.

#include <sys/wait.h>

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.h"
#include "platform/http/server.h"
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

constexpr const char* kTitle = kAppTitle;
constexpr auto kWait = kAppWait;

class AppSafety : public AppWindowTest {};

// ---------------------------------------------------------------------------------------
// A frame of another origin.

// The service's page: it makes requests of its own (with methods a browser page may use),
// listens for sign-in codes, then frames a page of another site and tells it the port.
constexpr const char* kServicePage = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Сервис</title></head><body>
<h1>Страница сервиса</h1><img src="/api/own-img" alt="">
<script>
(async () => {
  const report = (key, value) => fetch('/report', {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({key, value})});
  try {
    const rt = window.vestrel;
    const codes = [];
    rt.events.on('vestrel:auth', code => { codes.push(code); report('codes', codes); });
    const methods = {};
    for (const m of ['OPTIONS', 'PROPFIND', 'DELETE']) {
      try { methods[m] = (await fetch('/api/own?method=' + m, {method: m})).status; }
      catch (e) { methods[m] = String(e); }
    }
    await report('methods', methods);
    const port = await rt.bindings.main.App.LoginPort();
    await report('port', port);
    window.addEventListener('message', e => {
      if (e.data && e.data.tried) report('frame-tried', e.data.tried);
    });
    const f = document.createElement('iframe');
    f.src = FOREIGN_ORIGIN + '/frame.html?port=' + port + '&origin=' + encodeURIComponent(location.origin);
    document.body.appendChild(f);
  } catch (e) {
    report('error', String(e && e.stack || e));
  }
})();
</script></body></html>)html";

// The other site's page: it loads the service's API as an image, a script and a GET form
// through our origin, and tries to hand the app a code of its own through the sign-in
// listener. It reports once its attempts have settled, then submits the form.
constexpr const char* kForeignFrame = R"html(<!doctype html><meta charset="utf-8">
<body>
<img src="OUR_ORIGIN/api/img" alt="">
<img src="OUR_ORIGIN/api/img-no-referrer" referrerpolicy="no-referrer" alt="">
<form id="f" method="get" action="OUR_ORIGIN/api/form"><input name="q" value="1"></form>
<script>
const loaded = el => new Promise(r => { el.onload = () => r('load'); el.onerror = () => r('error'); });
(async () => {
  const port = new URLSearchParams(location.search).get('port');
  const auth = 'http://127.0.0.1:' + port + '/auth?code=';
  const script = document.createElement('script');
  script.src = 'OUR_ORIGIN/api/script';
  const authImg = new Image();
  authImg.src = auth + 'from-img';
  const authScript = document.createElement('script');
  authScript.src = auth + 'from-script';
  const tried = Promise.all([loaded(script), loaded(authImg), loaded(authScript),
      fetch(auth + 'from-fetch', {mode: 'no-cors'}).then(() => 'fetched', e => String(e))]);
  document.head.append(script, authScript);
  parent.postMessage({tried: await tried}, '*');
  document.getElementById('f').submit();
})();
</script></body>)html";

struct Seen {
  std::string method, path, cookie;
};

class Service {
 public:
  explicit Service(std::string foreignOrigin)
      : server_([this, foreignOrigin](http::ResponseWriter& w, http::Request& r) {
          const std::string& p = r.Target.Path;
          if (p == "/health") {
            w.WriteHeader(200);
          } else if (p == "/") {
            std::string page = kServicePage;
            page.replace(page.find("FOREIGN_ORIGIN"), 14, json(foreignOrigin).dump());
            w.Header().Set("Content-Type", "text/html; charset=utf-8");
            (void)w.Write(page);
          } else if (p == "/report" && r.Method == "POST") {
            std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
            journal.PutReport(body);
            w.WriteHeader(204);
          } else if (p.starts_with("/api/")) {
            {
              std::lock_guard lock(mu_);
              seen_.push_back({r.Method, p, std::string(r.Header.Get("Cookie"))});
            }
            if (p == "/api/script") {
              w.Header().Set("Content-Type", "text/javascript");
              (void)w.Write("void 0;");
            } else if (p.starts_with("/api/img")) {
              w.WriteHeader(204);
            } else {
              w.Header().Set("Content-Type", "text/plain; charset=utf-8");
              (void)w.Write("ok");
            }
          } else {
            w.WriteHeader(404);
          }
        }) {}
  ~Service() { server_.Shutdown(1000ms); }

  http::Server& Server() { return server_; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool Saw(const std::string& path) {
    for (const auto& s : Requests())
      if (s.path == path) return true;
    return false;
  }

  Journal journal;

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  http::Server server_;
};

TEST_F(AppSafety, ForeignFramesActWithoutTheSessionAndCannotSignIn) {
  // Signed in from an earlier run: the session cookie is in the session file.
  ASSERT_TRUE(WriteFile(
      Dir() / "config/Vestrel/session.json",
      R"([{"name":"sid","value":"s3cret","path":"/","expires":"2099-01-01T00:00:00Z"}])"));

  // On https, as the window's origin is: its page could not frame a site of plain http.
  http::Server foreign(
      [](http::ResponseWriter& w, http::Request& r) {
        if (r.Target.Path == "/frame.html") {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          // The app's origin as its page named it: its usual port may be another program's.
          const std::string ours = http::ParseQuery(r.Target.RawQuery).values.Get("origin");
          std::string page = kForeignFrame;
          for (size_t at; (at = page.find("OUR_ORIGIN")) != std::string::npos;)
            page.replace(at, 10, ours);
          (void)w.Write(page);
        } else {
          w.WriteHeader(404);
        }
      },
      HttpsSiteOptions());
  const std::string foreignOrigin = ServeOtherSite(foreign);
  ASSERT_FALSE(foreignOrigin.empty());

  Service service(foreignOrigin);
  ASSERT_TRUE(Serve(service.Server()));

  auto run = Launch();
  AppRun& app = *run;
  ASSERT_TRUE(app.Started());
  auto within = [&](const std::function<bool()>& pred) { return app.Within(kWait, pred); };

  ASSERT_TRUE(within([&] { return service.journal.Get("methods").has_value(); }))
      << "the service page never reported" << app.Why();
  ASSERT_FALSE(service.journal.Get("error")) << *service.journal.Get("error");
  // Every method reaches the service; none is answered by the app itself.
  EXPECT_EQ(*service.journal.Get("methods"),
            (json{{"OPTIONS", 200}, {"PROPFIND", 200}, {"DELETE", 200}}));

  ASSERT_TRUE(within([&] { return service.journal.Get("frame-tried").has_value(); }))
      << "the foreign frame never got through its requests" << app.Why();
  // The form goes last, after every other request of the frame's: once it is here, so is
  // anything else the frame could have sent.
  ASSERT_TRUE(within([&] { return service.Saw("/api/form"); }))
      << "the foreign frame's form never reached the service" << app.Why();

  // The frame's images, scripts and its form of our origin reach the service without the
  // session (their Fetch Metadata says another site made them); the service page's own
  // requests carry it.
  std::vector<std::string> foreignPaths, ownPaths;
  for (const auto& s : service.Requests()) {
    const bool own = s.path.starts_with("/api/own");
    (own ? ownPaths : foreignPaths).push_back(s.method + " " + s.path);
    EXPECT_EQ(s.cookie, own ? "sid=s3cret" : "") << s.method << " " << s.path;
  }
  // The page's picture may be asked for again when the page loads again; each of the
  // page's own requests came, with the session.
  std::sort(ownPaths.begin(), ownPaths.end());
  ownPaths.erase(std::unique(ownPaths.begin(), ownPaths.end()), ownPaths.end());
  EXPECT_EQ(ownPaths, (std::vector<std::string>{"DELETE /api/own", "GET /api/own-img",
                                                "OPTIONS /api/own", "PROPFIND /api/own"}));
  for (const auto& f : foreignPaths) EXPECT_TRUE(f.starts_with("GET /api/")) << f;

  // The frame's attempts on the sign-in listener were all refused before any code was
  // handed on; the user's own sign-in still ends in the app, as the only code. (The
  // listener is on plain http: of the frame's attempts the engine lets the picture reach
  // it, and blocks the script and the fetch as mixed content.)
  auto codes = [&] { return service.journal.Get("codes").value_or(json::array()); };
  EXPECT_EQ(codes(), json::array()) << "a code from another site reached the page";
  const int port = service.journal.Get("port").value_or(json(0)).get<int>();
  ASSERT_GT(port, 0);
  HttpResult signin =
      HttpCall("GET", "http://127.0.0.1:" + std::to_string(port) + "/auth?code=good");
  EXPECT_EQ(signin.status, 200) << signin.error;
  EXPECT_TRUE(within([&] { return !codes().empty(); })) << app.Why();
  EXPECT_EQ(codes(), json::array({"good"}));

  app.StopAndExpectCleanExit();
  foreign.Shutdown(1s);
}

// ---------------------------------------------------------------------------------------
// Two accounts on one computer.

// The page names the account its personal script was written for, then the service
// switches to another account (and later signs out) and the page loads again.
constexpr const char* kAccountPage = R"html(<!doctype html><meta charset="utf-8">
<title>Аккаунт</title><img src="/api/avatar.png" alt=""><script src="/api/me.js"></script>
<script>
window.addEventListener('load', async () => {
  const step = Number(new URLSearchParams(location.search).get('step') || 1);
  await fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({key: 'step' + step, value: window.me})});
  if (step === 1) await fetch('/api/switch', {method: 'POST'});
  if (step === 2) await fetch('/api/signout', {method: 'POST'});
  if (step < 3) location.href = '/?step=' + (step + 1);
});
</script>)html";

TEST_F(AppSafety, OneAccountNeverSeesAnothersAnswers) {
  ASSERT_TRUE(
      WriteFile(Dir() / "config/Vestrel/session.json",
                R"([{"name":"sid","value":"alice","path":"/","expires":"2099-01-01T00:00:00Z"}])"));
  Journal journal;
  std::mutex mu;
  std::map<std::string, int> asked;
  http::Server service([&](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Target.Path;
    std::string cookie(r.Header.Get("Cookie"));
    std::string who = cookie.starts_with("sid=") ? cookie.substr(4) : "nobody";
    {
      std::lock_guard lock(mu);
      ++asked[p];
    }
    if (p == "/health") {
      w.WriteHeader(200);
    } else if (p == "/") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(kAccountPage);
    } else if (p == "/report") {
      journal.PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
      w.WriteHeader(204);
    } else if (p == "/api/me.js") {
      // Personal, and fresh for ten minutes: for this account only.
      w.Header().Set("Cache-Control", "private, max-age=600");
      w.Header().Set("Content-Type", "text/javascript");
      (void)w.Write("window.me = " + json(who).dump() + ";");
    } else if (p == "/api/avatar.png") {
      w.Header().Set("Cache-Control", "no-store");
      w.Header().Set("Content-Type", "image/png");
      (void)w.Write(who);
    } else if (p == "/api/switch") {
      w.Header().Add("Set-Cookie", "sid=bob; Path=/; Max-Age=3600");
      w.WriteHeader(204);
    } else if (p == "/api/signout") {
      w.Header().Add("Set-Cookie", "sid=; Path=/; Max-Age=0");
      w.WriteHeader(204);
    } else {
      w.WriteHeader(404);
    }
  });
  ASSERT_TRUE(Serve(service));

  auto app = Launch();
  ASSERT_TRUE(app->Started());
  const bool done = app->Within(kWait, [&] { return journal.Get("step3").has_value(); });
  app->StopAndExpectCleanExit();
  service.Shutdown(1s);
  ASSERT_TRUE(done) << "the pages never got through the three accounts" << app->Why();

  // Each page got the script of the account it was loaded for, and neither answer that is
  // one account's nor a picture the service forbids keeping came from anyone's memory.
  EXPECT_EQ(journal.Get("step1").value_or(json()), json("alice"));
  EXPECT_EQ(journal.Get("step2").value_or(json()), json("bob"));
  EXPECT_EQ(journal.Get("step3").value_or(json()), json("nobody"));
  std::lock_guard lock(mu);
  EXPECT_GE(asked["/"], 3);
  EXPECT_EQ(asked["/api/me.js"], asked["/"]);
  EXPECT_GE(asked["/api/avatar.png"], asked["/"]);
}

// ---------------------------------------------------------------------------------------
// Cookies as a browser keeps them, across a restart.

// The page reads document.cookie, has the service set one it may see and one it may not,
// sets one itself and fetches at once; the second run reads again.
constexpr const char* kCookiePage = R"html(<!doctype html><meta charset="utf-8">
<title>Печенье</title><script>
window.addEventListener('load', async () => {
  const run = RUN;
  const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, value})});
  const before = document.cookie;
  if (run === 1) {
    await fetch('/api/set', {method: 'POST'});
    const after = document.cookie;
    document.cookie = 'mine=1; Max-Age=3600';
    const seen = await (await fetch('/api/echo')).text();
    await report('run1', {before, after, seen});
  } else {
    const seen = await (await fetch('/api/echo')).text();
    await report('run2', {before, seen});
    // A cookie set now has the jar take every page cookie from the web view's store again.
    document.cookie = 'again=1; Max-Age=3600';
  }
});
</script>)html";

// The cookies a field holds, in name order, so the engine's order does not matter.
std::string sortedCookies(std::string_view field) {
  std::vector<std::string> parts;
  while (!field.empty()) {
    size_t semi = field.find(';');
    std::string_view part = field.substr(0, semi);
    field.remove_prefix(semi == std::string_view::npos ? field.size() : semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (!part.empty()) parts.emplace_back(part);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

TEST_F(AppSafety, CookiesAsABrowserKeepsThemAcrossARestart) {
  // Signed in from an earlier run: a session cookie no page sees.
  ASSERT_TRUE(WriteFile(
      Dir() / "config/Vestrel/session.json",
      R"([{"name":"sid","value":"s3cret","path":"/","expires":"2099-01-01T00:00:00Z"}])"));
  Journal journal;
  http::Server service([&](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.Target.Path;
    if (p == "/health") {
      w.WriteHeader(200);
    } else if (p == "/") {
      std::string page = kCookiePage;
      page.replace(page.find("RUN"), 3, journal.Get("run1") ? "2" : "1");
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Header().Set("Cache-Control", "no-store");
      (void)w.Write(page);
    } else if (p == "/report") {
      journal.PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
      w.WriteHeader(204);
    } else if (p == "/api/set") {
      w.Header().Add("Set-Cookie", "pref=dark; Path=/; Max-Age=3600; Secure; SameSite=None");
      w.Header().Add("Set-Cookie", "tok=hidden; Path=/; Max-Age=3600; HttpOnly");
      w.WriteHeader(204);
    } else if (p == "/api/echo") {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write(sortedCookies(r.Header.Get("Cookie")));
    } else {
      w.WriteHeader(404);
    }
  });
  ASSERT_TRUE(Serve(service));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto app = Launch(AppLaunch().Output("app" + std::to_string(run) + ".out"));
    ASSERT_TRUE(app->Started());
    const std::string key = "run" + std::to_string(run);
    const bool done = app->Within(kWait, [&] { return journal.Get(key).has_value(); });
    // The jar learns the page's cookie from the web view's store a moment later.
    const char* learned = run == 1 ? "\"mine\"" : "\"again\"";
    WaitUntil(Clock::now() + kWait, [&] {
      return ReadFile(Dir() / "config/Vestrel/session.json").find(learned) != std::string::npos;
    });
    app->StopAndExpectCleanExit();
    ASSERT_TRUE(done) << "the page never reported" << app->Why();
  }
  service.Shutdown(1s);
  // The second run got the page's cookies back from the session file; once the web view's
  // store was read again, they are still kept there with their expiry, for the run after it.
  const std::string kept = ReadFile(Dir() / "config/Vestrel/session.json");
  for (const char* name : {"\"mine\"", "\"pref\""})
    EXPECT_NE(kept.find(name), std::string::npos) << name << " was dropped: " << kept;

  // HttpOnly cookies never show in document.cookie; the one the service set for pages shows
  // at once; the page's own reaches the service on the very next fetch, with the others.
  json run1 = journal.Get("run1").value_or(json());
  EXPECT_EQ(run1["before"], "") << run1;
  EXPECT_EQ(run1["after"], "pref=dark") << run1;
  EXPECT_EQ(run1["seen"], "mine=1; pref=dark; sid=s3cret; tok=hidden") << run1;
  // After the restart: the page's and the service's cookies with an expiry are kept, and
  // pages see theirs only.
  json run2 = journal.Get("run2").value_or(json());
  EXPECT_EQ(sortedCookies(run2.value("before", "")), "mine=1; pref=dark") << run2;
  EXPECT_EQ(run2["seen"], "mine=1; pref=dark; sid=s3cret; tok=hidden") << run2;
  const std::string file = ReadFile(Dir() / "config/Vestrel/session.json");
  EXPECT_NE(file.find("\"name\":\"tok\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"name\":\"mine\""), std::string::npos) << file;
}

// ---------------------------------------------------------------------------------------
// The app started a second time.

// Whether window a is stacked above window b among the screen's top-level windows.
bool stackedAbove(Display* d, Window a, Window b) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  int at = -1, bt = -1;
  for (unsigned int i = 0; i < n; ++i) {  // bottom to top
    if (children[i] == a) at = static_cast<int>(i);
    if (children[i] == b) bt = static_cast<int>(i);
  }
  if (children) XFree(children);
  return at >= 0 && bt >= 0 && at > bt;
}

// The lines of a program's output in which GTK or GLib warned (the terminal of a user who
// launched it sees them).
std::string toolkitWarnings(const std::string& output) {
  static const std::regex warning(
      R"((Gtk|Gdk|GdkPixbuf|GLib|GLib-GObject|GLib-GIO|Pango|Atk)-(WARNING|CRITICAL) \*\*)");
  std::string found;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = std::min(output.find('\n', start), output.size());
    std::string line = output.substr(start, end - start);
    // WebKit's own processes are not ours to answer for.
    if (!line.starts_with("(WebKit") && std::regex_search(line, warning)) found += line + "\n";
    start = end + 1;
  }
  return found;
}

TEST_F(AppSafety, ASecondLaunchHandsOverToTheFirstAndEnds) {
  // The app's windows belong to other processes and come and go while the test looks.
  X11 x(true);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(x.Connected() && d) << "no X display";

  auto first = Launch();
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(window) << "the window never appeared" << first->Why();

  // Another program's window in front of the app's.
  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(d, *window, &a));
  Window cover =
      XCreateSimpleWindow(d, DefaultRootWindow(d), a.x, a.y, a.width, a.height, 0, 0, 0x202020);
  XMapRaised(d, cover);
  XSync(d, False);
  // The app presents its window once more as it starts up; the cover goes back on top until
  // the app has settled.
  auto coverOnTop = [&] {
    if (stackedAbove(d, cover, *window)) return true;
    XRaiseWindow(d, cover);
    XSync(d, False);
    return false;
  };
  ASSERT_TRUE(WaitUntil(Clock::now() + kWait, [&] {
    if (!coverOnTop()) return false;
    std::this_thread::sleep_for(1s);
    return stackedAbove(d, cover, *window);
  })) << "the app's window kept coming back on top by itself";

  auto second = Launch(AppLaunch().Output("second.out"));
  auto status = second->Process().WaitExit(Clock::now() + kWait);
  ASSERT_TRUE(status) << "the second launch did not end\n" << second->Output();
  EXPECT_TRUE(ExitedCleanly(status)) << second->Process().Describe() << "\n" << second->Output();
  EXPECT_EQ(toolkitWarnings(second->Output()), "");
  // The first copy goes on, its window now in front, and it is the only window.
  EXPECT_TRUE(WaitUntil(Clock::now() + kWait, [&] { return stackedAbove(d, *window, cover); }))
      << "the running copy's window did not come to the front" << first->Why();
  EXPECT_TRUE(first->Running()) << first->Why();
  EXPECT_TRUE(x.Viewable(*window));
  EXPECT_EQ(x.WaitForWindow(kTitle, Clock::now() + 1s), window);

  XDestroyWindow(d, cover);
  XCloseDisplay(d);
  first->CloseAndExpectCleanExit(x, *window);
}

// Without a session bus there is no one to hand over to; the lock file in the runtime
// folder still lets only one copy run.
TEST_F(AppSafety, WithoutASessionBusALockFileDecides) {
  std::filesystem::create_directories(Dir() / "run");
  std::filesystem::permissions(Dir() / "run", std::filesystem::perms::owner_all);
  // The app's windows belong to other processes and come and go while the test looks.
  X11 x(true);
  ASSERT_TRUE(x.Connected()) << "no X display";
  const std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + Dir() / "no-bus",
                                        "XDG_RUNTIME_DIR=" + Dir() / "run"};

  auto first = Launch(AppLaunch().Env(env));
  auto window = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(window) << "the window never appeared" << first->Why();
  EXPECT_TRUE(std::filesystem::exists(Dir() / "run/ru.vestrel.Desktop.lock"));

  auto second = Launch(AppLaunch().Output("second.out").Env(env));
  auto status = second->Process().WaitExit(Clock::now() + kWait);
  ASSERT_TRUE(status) << "the second launch did not end\n" << second->Output();
  EXPECT_TRUE(ExitedCleanly(status)) << second->Process().Describe() << "\n" << second->Output();
  EXPECT_EQ(toolkitWarnings(second->Output()), "");
  EXPECT_TRUE(first->Running()) << first->Why();

  first->CloseAndExpectCleanExit(x, *window);
  if (HasFatalFailure()) return;

  // Once it has ended, the next launch is the first copy again.
  auto third = Launch(AppLaunch().Output("third.out").Env(env));
  auto again = x.WaitForWindow(kTitle, Clock::now() + kWait);
  ASSERT_TRUE(again) << third->Why();
  third->CloseAndExpectCleanExit(x, *again);
}

}  // namespace
}  // namespace vestrel::e2e
