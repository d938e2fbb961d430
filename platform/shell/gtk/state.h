#pragma once
// What one Run of the shell shares between the UI thread and its request and call threads,
// and the pieces of the backend that set themselves up on it.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/gtk/dispatcher.h"
#include "platform/shell/serve.h"
#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

struct State {
  // Fixed before the window exists; read from any thread.
  std::shared_ptr<Dispatcher> UI;
  ServeConfig Serve;
  std::vector<Binding> Bindings;
  std::function<void(const std::string&)> OpenExternal;

  // Set once the UI loop has ended: late closures then only release what they hold.
  std::atomic<bool> Closed{false};

  // UI thread only; null once the window is gone.
  GtkWindow* Window = nullptr;
  WebKitWebView* View = nullptr;
  GMainLoop* Loop = nullptr;
  AboutBox About;
  std::string Title;
  std::string IconPNG;
  gint64 LastCrashReload = 0;

  void Quit() {
    if (Loop) g_main_loop_quit(Loop);
  }
};

// Whether a URI is on our origin ("vestrel://app" followed by nothing, "/", "?" or "#").
bool IsOurURI(const char* uri);

// scheme.cpp: every request of the web view.
void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer state);

// bridge.cpp: the message channel of the isolated bridge.
void InstallBridge(const std::shared_ptr<State>& state, WebKitUserContentManager* manager);

// navigation.cpp: what the view may load, what opens outside, the context menu.
void InstallNavigation(const std::shared_ptr<State>& state, WebKitWebView* view);
// Hands an http(s) URL to the launcher; anything else is dropped.
void LaunchExternal(State& state, const char* uri);

// window.cpp: the window with its menus and the About box.
struct WindowParts {
  GtkWindow* Window;
  GtkWidget* MenuBar;
};
WindowParts BuildWindow(const std::shared_ptr<State>& state, const Options& options,
                        GtkWidget* view);
void ShowAbout(State& state);
// Present, focus and raise, as far as the windowing system lets an app do that.
void PresentWindow(GtkWindow* window);

}  // namespace vestrel::shell::gtk
