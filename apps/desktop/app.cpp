/*
 * Builds the app object and carries news between the backend watcher, the sign-in listener and the
 * page. NewApp wires the callbacks before OnStartup stores the window's context and starts the
 * watch thread. From then on, availability changes and sign-in codes arrive as callbacks, load
 * that context and become events in the page. Calls from the page come the other way, through the
 * table appBindings returns.
 */
#include "apps/desktop/app.h"

#include <cstdint>
#include <future>

#include "apps/desktop/base64.h"
#include "platform/shell/bind.h"
#include "platform/shell/identity.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kOS =
#if defined(__APPLE__)
    "darwin";
#elif defined(_WIN32)
    "windows";
#else
    "linux";
#endif

constexpr std::string_view kArch =
#if defined(__aarch64__)
    "arm64";
#else
    "amd64";
#endif

}  // namespace

// The prompt callback captures this before the App is complete, which is fine because it touches
// ctx only when a read asks for consent.
App::App(std::string url)
    : backendURL(std::move(url)),
      watcher(std::make_unique<BackendWatcher>()),
      login(std::make_unique<LoginListener>()),
      files(std::make_unique<LocalFiles>(
          AppOwnPaths(),
          [this](const std::string& path, uint64_t page) { return askToRead(path, page); })) {}

App::~App() {
  // Joined here, while every member still exists: raiseMu_ and loginPort_ are declared after
  // watchTask_, so they would be destroyed before its own destructor could join.
  if (watchTask_.joinable()) {
    watchTask_.request_stop();
    watchTask_.join();
  }
}

std::unique_ptr<App> NewApp(std::string backendURL) {
  std::unique_ptr<App> app(new App(std::move(backendURL)));
  // The callbacks keep this raw pointer. It stays valid because an App cannot be copied or moved
  // and owns both objects that hold them.
  App* self = app.get();
  app->watcher->URL = app->backendURL;
  app->watcher->OnReady = [self](const std::string& url) { self->onBackendReady(url); };
  app->watcher->OnBackendDown = [self](const std::string& url) { self->onBackendDown(url); };
  app->login->OnCode = [self](const std::string& code) { self->onLoginCode(code); };
  return app;
}

void App::OnStartup(shell::Context context) {
  ctx.store(std::move(context));
  // Starting the thread after the store orders it before every read on the watcher's task.
  watchTask_ = std::jthread([this](std::stop_token stop) { watcher->Watch(stop); });
}

void App::OnShutdown(shell::Context) {
  login->Close();
  sockets.CloseAll();
}

Result<int> App::LoginPort() {
  auto port = login->Port();
  // Kept for onLoginCode, which needs the port to recognise sign-in links; a failed call leaves
  // the last good port in place.
  if (port) loginPort_ = *port;
  return port;
}

std::map<std::string, std::string> App::PlatformInfo() const {
  return {
      {"os", std::string(kOS)},
      {"arch", std::string(kArch)},
      {"env", std::string(shell::kShellIdentifier)},
      {"backendURL", backendURL},
  };
}

Result<std::string> App::ReadFileAsBase64(const shell::Caller& caller, const std::string& path) {
  auto content = files->Read(path, caller);
  if (!content) return Fail(Wrap("read file", content.error()));
  return base64Encode(*content);
}

bool App::askToRead(const std::string& path, uint64_t page) {
  shell::Context c = ctx.load();
  if (!c) return false;  // no window yet to ask in
  // Shared because a promise can't be copied, while a callback stored in a std::function must be.
  auto answer = std::make_shared<std::promise<bool>>();
  auto granted = answer->get_future();
  shell::AskToReadFile(c, path, page, [answer](bool yes) { answer->set_value(yes); });
  return granted.get();
}

void App::onBackendReady(const std::string& url) {
  shell::Context c = ctx.load();
  shell::RunScript(c, "window.dispatchEvent(new Event('backend:ready'));");
  shell::EmitEvent(c, "backend:ready", {url});
}

void App::onBackendDown(const std::string& url) {
  // Closed before the page hears of it, so that sockets it opens in response to the event are not
  // closed too.
  sockets.CloseAll();
  shell::Context c = ctx.load();
  shell::RunScript(c, "window.dispatchEvent(new Event('backend:down'));");
  shell::EmitEvent(c, "backend:down", {url});
}

bool App::mayRaiseWindow() {
  const auto now = raiseClock();
  std::lock_guard lock(raiseMu_);
  // A refused call leaves lastRaise_ alone, so a steady burst still gets through once a second:
  // codes at 0, 0.4, 0.9 and 1.0 s raise the window at 0 and 1.0.
  if (lastRaise_ && now - *lastRaise_ < std::chrono::seconds(1)) return false;
  lastRaise_ = now;
  return true;
}

void App::onLoginCode(const std::string& code) {
  shell::Context c = ctx.load();
  if (!c) return;  // the startup hook has not run: no window to bring forward yet
  if (mayRaiseWindow()) {
    shell::UnminimiseWindow(c);
    shell::ShowWindow(c);
  }
  // The sign-in went through (in whatever browser the user copied the link to): a dialog
  // that still says the link could not be opened would tell them it failed.
  shell::CloseLinkDialogs(
      c, [backend = backendURL, port = loginPort_.load()](const std::string& link) {
        return IsSignInLink(link, backend, port);
      });
  // Sent even when the window was not raised: the limit holds back the window, not the code.
  shell::EmitEvent(c, "vestrel:auth", {code});
}

void App::onConnectivityChange(shell::ConnectivityEvent event) {
  watcher->RequestProbe(event == shell::ConnectivityEvent::Resumed ? "the computer woke up"
                                                                   : "the network changed");
}

std::vector<shell::Binding> appBindings(App& app) {
  // Each binding holds this pointer, so the App must outlive the returned table and its copies.
  App* a = &app;
  return {
      shell::Bind("main.App.BackendURL", [a] { return a->BackendURL(); }),
      shell::Bind("main.App.IsBackendUp", [a] { return a->IsBackendUp(); }),
      shell::Bind("main.App.LoginPort", [a] { return a->LoginPort(); }),
      shell::Bind("main.App.PlatformInfo", [a] { return a->PlatformInfo(); }),
      shell::Bind("main.App.ReadFileAsBase64",
                  [a](const shell::Caller& from, std::string path) {
                    return a->ReadFileAsBase64(from, path);
                  }),
  };
}

}  // namespace vestrel::desktop
