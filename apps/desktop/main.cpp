// The process entry: builds the object graph in a fixed order, describes the window to the
// shell and runs it until the app quits. Any failure before the window exists ends the
// process with one line on standard error.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apps/desktop/app.h"
#include "apps/desktop/backend.h"
#include "apps/desktop/backend_url.h"  // generated per executable from its BACKEND_URL setting
#include "apps/desktop/debug_log.h"
#ifdef VESTREL_E2E_BUILD
#include "apps/desktop/identity_file.h"
#endif
#include "apps/desktop/jar.h"
#include "apps/desktop/origin.h"
#include "apps/desktop/proxy.h"
#include "apps/desktop/upstream.h"
#include "platform/shell/shell.h"

namespace vestrel::desktop {

std::span<const http::EmbeddedFile> embeddedIcon();

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::exit(1);
}

std::string iconPNG() {
  for (const auto& f : embeddedIcon())
    if (f.name == "assets/icon.png") return std::string(f.data);
  return {};
}

}  // namespace

// originIdentity: what the window's origin proves itself with; none (always, in the shipped
// build): a certificate made for the launch.
int run(const std::string& backendURL, std::optional<http::TlsIdentity> originIdentity) {
  // Lives for the whole process: the shell, the watcher and the listener hold on to it.
  App* app = NewApp(backendURL).release();

  auto sessionPath = DefaultSessionPath();
  if (!sessionPath) fatal("session path: " + sessionPath.error().message);
  SessionJar* jar = OpenSessionJar(*sessionPath).release();
  // Another session: what the web view kept of the last one's answers goes.
  jar->OnAccountChange([app](const std::string&) {
    if (auto ctx = app->ctx.load()) shell::ForgetAnswers(ctx);
  });

  OriginOptions origin;
  origin.BackendURL = backendURL;
  origin.IsBackendUp = [app] { return app->IsBackendUp(); };
  origin.Jar = jar;
  origin.ProbeNow = [app](std::string_view why) { app->watcher->RequestProbe(why); };
  origin.Sockets = &app->sockets;
  // Without a home directory the app still runs, only without its cache.
  if (auto cacheDir = DefaultCacheDir()) origin.CacheDir = *cacheDir;
  auto handler = NewOriginHandler(std::move(origin));
  if (!handler) fatal(handler.error().message);

  shell::Options options;
  options.Title = "Вестрел";
  options.Width = 1280;
  options.Height = 820;
  // Small enough for an 800x480 netbook screen with a panel, title bar and menu bar; the
  // service's pages reflow down to it.
  options.MinWidth = 640;
  options.MinHeight = 360;
  options.Start = shell::StartState::Normal;
  options.Background = shell::Color{251, 246, 238, 255};
  options.Accent = shell::Color{233, 162, 59, 255};  // the offline page's button
  options.IconPNG = iconPNG();
  // The id of the desktop entry and the AppStream metainfo that the package installs.
  options.AppID = std::string(kAppID);
  options.SpellCheckLanguages = {"ru_RU", "en_US"};
  options.About.Title = "Вестрел";
  options.About.Message = "Помощник с домашними заданиями\n© 2026 Команда Вестрела";
  options.About.IconPNG = options.IconPNG;
  options.About.Version = VESTREL_VERSION;
  options.About.Website = "https://vestrel.ru";
  options.About.Support = "support@vestrel.ru";
  options.About.License = "Проприетарная лицензия. Все права защищены.";
  options.OnOpenExternalFailed = [](const std::string& url, const std::string& error) {
    debugLog("could not open {} in the desktop's browser: {}", url, error);
  };
  options.DiagnosticLogPath = diagnosticLogPath(std::getenv("TMPDIR"));
  options.OnPageProcessEnded = [](const std::string& what) { debugLog("{}", what); };
  options.Log = [](std::string_view message) { debugLog("perch: {}", message); };
  options.OnSandboxUnavailable = [](const std::string& why) {
    debugLog("the page's process runs without a sandbox, with the user's rights: {}", why);
  };
  // For the service's developers; users never see the inspector.
  const char* inspector = std::getenv("VESTREL_INSPECTOR");
  options.Inspector = inspector && std::string_view(inspector) == "1";
  options.AssetHandler = std::move(*handler);
  options.OriginIdentity = std::move(originIdentity);
  // Cookies pages may see live in the web view as well: it starts with the jar's, and the
  // jar keeps what pages set (the session file with it).
  for (const auto& c : jar->PageCookies()) {
    options.Cookies.push_back({c.Name, c.Value, false, c.Path,
                               c.Expires ? std::chrono::duration_cast<std::chrono::seconds>(
                                               c.Expires->Time.time_since_epoch())
                                               .count()
                                         : 0});
  }
  options.OnPageCookies = [jar](std::vector<shell::WebViewCookie> cookies) {
    std::vector<storedCookie> page;
    for (auto& c : cookies) {
      std::optional<http::OffsetTime> expires;
      if (c.ExpiresUnix > 0) {
        http::SysTime at{std::chrono::seconds(c.ExpiresUnix)};
        expires = http::OffsetTime{at, http::LocalUTCOffset(at)};
      }
      page.push_back({std::move(c.Name), std::move(c.Value), std::move(c.Path), expires, true});
    }
    jar->ReplacePageCookies(page);
  };
  // The web view starts with the session's name, so that personal answers it kept on disk
  // for another session never match.
  options.Cookies.push_back(
      {std::string(shell::kAccountCookie), AccountCookieValue(jar->AccountKey()), true});
  options.Bindings = appBindings(*app);
  options.OnStartup = [app](shell::Context ctx) { app->OnStartup(std::move(ctx)); };
  options.OnShutdown = [app](shell::Context ctx) { app->OnShutdown(std::move(ctx)); };
  options.OnConnectivityChange = [app](shell::ConnectivityEvent e) {
    app->onConnectivityChange(e);
  };

  if (auto ran = shell::Run(std::move(options)); !ran) fatal(ran.error().message);
  return 0;
}

#ifdef VESTREL_E2E_BUILD
// The test build alone (apps/desktop/CMakeLists.txt defines VESTREL_E2E_BUILD for
// vestrel-e2e only) takes options from its tests, on the command line rather than in the
// environment, which every program the app starts (the page's processes, the desktop's
// browser) would inherit. The shipped build has none of this code: nothing given to it from
// outside changes its backend or what its origin proves itself with.
struct e2eOptions {
  std::string BackendURL;
  std::optional<http::TlsIdentity> OriginIdentity;
};

// --e2e-backend-port=N: each whole-app test starts its backend on a free port of its own and
// hands it over here, so those tests run side by side instead of taking turns on the one
// port of the build setting (still the backend without the option). A port on 127.0.0.1 and
// nothing more, so the option cannot send even the test build off the machine.
// --e2e-origin-identity=FILE: the certificate and key (PEM, in a file of the test's own that
// only its owner may read) the window's origin serves with instead of ones made for the
// launch. The web view trusts that certificate on 127.0.0.1, so the other sites a test
// serves beside the window with the same identity are trusted too, as a real site is.
e2eOptions e2eArgs(int argc, char** argv) {
  constexpr std::string_view kPort = "--e2e-backend-port=";
  constexpr std::string_view kIdentity = "--e2e-origin-identity=";
  e2eOptions o{stripTrailingSlashes(kBackendURLSetting), std::nullopt};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg.starts_with(kPort)) {
      auto given = loopbackBackendURL(arg.substr(kPort.size()));
      if (!given) fatal("--e2e-backend-port: not a port: " + std::string(arg.substr(kPort.size())));
      o.BackendURL = *given;
    } else if (arg.starts_with(kIdentity)) {
      auto read = readIdentityFile(std::string(arg.substr(kIdentity.size())));
      if (!read) fatal("--e2e-origin-identity: " + read.error().Message());
      o.OriginIdentity = std::move(*read);
    }
  }
  return o;
}
#endif

}  // namespace vestrel::desktop

#ifdef VESTREL_E2E_BUILD
int main(int argc, char** argv) {
  auto options = vestrel::desktop::e2eArgs(argc, argv);
  return vestrel::desktop::run(options.BackendURL, std::move(options.OriginIdentity));
}
#else
int main() {
  return vestrel::desktop::run(
      vestrel::desktop::stripTrailingSlashes(vestrel::desktop::kBackendURLSetting), std::nullopt);
}
#endif
