#pragma once
// The one native object the window shell binds to the page: it owns the availability
// watcher and the sign-in listener, receives the shell's lifecycle hooks, and turns
// availability changes and sign-in codes into notifications inside the page.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/local_files.h"
#include "apps/desktop/login.h"
#include "apps/desktop/watch.h"
#include "platform/base/result.h"
#include "platform/http/websocket_relay.h"
#include "platform/shell/shell.h"

namespace vestrel::desktop {

class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Lifecycle hooks, handed to the shell; never bound to the page.
  void OnStartup(shell::Context context);
  void OnShutdown(shell::Context context);

  // The page-facing operations.
  std::string BackendURL() const { return backendURL; }
  bool IsBackendUp() const { return watcher->IsLoaded(); }
  Result<int> LoginPort();
  std::map<std::string, std::string> PlatformInfo() const;
  // Reads a file for the page with the user's consent (local_files.h says what is refused);
  // caller is who the shell says made the call.
  Result<std::string> ReadFileAsBase64(const shell::Caller& caller, const std::string& path);

  // Callbacks of the watcher and the listener; never bound to the page.
  void onBackendReady(const std::string& url);
  void onBackendDown(const std::string& url);
  void onLoginCode(const std::string& code);
  // The desktop's news that the network came back or changed, or that the computer woke:
  // the backend may have come back (or gone), so the watcher probes now.
  void onConnectivityChange(shell::ConnectivityEvent event);

  // Set once by OnStartup and read from the watcher's and the listener's threads, so it is
  // an atomic handle rather than a plain one.
  std::atomic<shell::Context> ctx;
  const std::string backendURL;
  const std::unique_ptr<BackendWatcher> watcher;
  const std::unique_ptr<LoginListener> login;
  // What pages may read of the user's files; asks the user through the window.
  const std::unique_ptr<LocalFiles> files;
  // The page's WebSockets that the origin holds open: closed (1001) when the backend goes
  // offline, rather than left half alive, and when the app quits.
  http::WebSocketRegistry sockets;
  // The clock that spaces out raising the window for codes; tests set it before startup.
  std::function<std::chrono::steady_clock::time_point()> raiseClock =
      &std::chrono::steady_clock::now;

 private:
  friend std::unique_ptr<App> NewApp(std::string backendURL);
  explicit App(std::string url);

  // The watcher's task. The app never stops it; only an App that is destroyed (in tests)
  // asks it to end.
  std::jthread watchTask_;

  // The window's prompt for a file, waited for on the calling thread (never the UI's).
  bool askToRead(const std::string& path, uint64_t page);

  // A burst of codes (a page in the user's browser that found the port) must not keep
  // pulling the window in front of whatever the user is doing: once a second at most.
  bool mayRaiseWindow();
  std::mutex raiseMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRaise_;
  // The listener's port as last handed to the page (0: none yet): its sign-in links name it.
  std::atomic<int> loginPort_{0};
};

// The App for the resolved backend base URL, with its watcher and listener wired to it.
std::unique_ptr<App> NewApp(std::string backendURL);

// The operations the page may call, as "main.App.<name>". Hooks and callbacks are not
// among them.
std::vector<shell::Binding> appBindings(App& app);

}  // namespace vestrel::desktop
