#pragma once
// What one Run of the shell shares between the UI thread and its request and call threads.
// Each feature of the backend declares its entry points in a header of its own
// (gtk/<feature>.h), with the part of the state it keeps for itself.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/gtk/dispatcher.h"
#include "platform/shell/local_origin.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/serve.h"
#include "platform/shell/shell.h"
#include "platform/shell/work.h"

namespace vestrel::shell {
class ClipboardGate;
}

namespace vestrel::shell::gtk {

// The features' own parts of the state, each defined in its own file.
struct DownloadBarState;
struct ExternalHooks;
struct FindBar;
struct KeptWindow;
struct OpenFilePrompts;
class NotificationCenter;
class PastedPicture;
struct PermissionStore;
struct PrintChoices;

// Shared so that work finishing later (a link handed to the desktop) can hold it weakly.
struct State : std::enable_shared_from_this<State> {
  // Fixed before the window exists; read from any thread.
  std::shared_ptr<Dispatcher> UI;
  // Requests, calls from the page, downloads and the startup hook; shut down by Run.
  std::unique_ptr<WorkRunner> Work;
  ServeConfig Serve;
  // The window's origin on loopback (local_origin.h); stopped by Run once the window is gone.
  std::unique_ptr<LocalOrigin> Origin;

  // Set once the UI loop has ended: late closures then only release what they hold.
  std::atomic<bool> Closed{false};

  // UI thread only; null once the window is gone.
  GtkWindow* Window = nullptr;
  WebKitWebView* View = nullptr;
  GMainLoop* Loop = nullptr;
  // The app's name (Options::Title), which the window's dialogs and notifications carry.
  std::string Title;
  // What the window remembers for the decisions of navigation_policy.h: when the user last
  // acted, when the page's process last ended.
  NavigationPolicy Policy;
  // Options::AppID: names the folders where the window's features keep what they remember.
  std::string AppID;
  // The page load now shown, counting from 1: a page call carries the number of the load
  // that made it, and what a page was allowed ends with it. Also counts a load that starts,
  // so calls of a page on its way out are not the next page's. file_prompt.cpp.
  uint64_t PageLoad = 1;

  // The features' own parts, each made and used by its own file (which its header names).
  std::shared_ptr<ClipboardGate> Clipboard;           // clipboard_gate.cpp
  std::shared_ptr<DownloadBarState> DownloadBar;      // download_bar.cpp
  std::shared_ptr<ExternalHooks> External;            // external.cpp
  std::shared_ptr<OpenFilePrompts> FilePrompts;       // file_prompt.cpp
  std::shared_ptr<FindBar> Find;                      // browser.cpp
  std::shared_ptr<KeptWindow> Kept;                   // window_state.cpp; null without an app id
  std::shared_ptr<NotificationCenter> Notifications;  // notifications.cpp
  std::shared_ptr<PastedPicture> Paste;               // paste.cpp
  std::shared_ptr<PermissionStore> Permissions;       // permissions.cpp
  std::shared_ptr<PrintChoices> Printing;             // printing.cpp

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Ends the UI loop, and the dialogs of the window with it.
  void Quit();
};

// Connects handler to a signal of instance with a weak reference to state as its data,
// released with the connection: handlers must not keep a closed window's state alive.
void ConnectWithState(gpointer instance, const char* signal, GCallback handler,
                      const std::shared_ptr<State>& state);
// The state such a handler was connected with, or null once it is gone or closed.
std::shared_ptr<State> LiveState(gpointer data);
// The state shell refers to, or null once it is gone or closed.
std::shared_ptr<State> LiveState(const std::weak_ptr<State>& shell);

// Connects handler to a signal of instance with part, a feature's own state (which holds the
// window's state weakly where it needs it), as its data: held by the connection, and
// released with it. PartOf gives the handler its part.
template <class Part>
void ConnectWithPart(gpointer instance, const char* signal, GCallback handler,
                     std::shared_ptr<Part> part) {
  g_signal_connect_data(
      instance, signal, handler, new std::shared_ptr<Part>(std::move(part)),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Part>*>(data); },
      GConnectFlags(0));
}
template <class Part>
const std::shared_ptr<Part>& PartOf(gpointer data) {
  return *static_cast<std::shared_ptr<Part>*>(data);
}

// shell::IsOurURI (navigation_policy.h) of what the engine reports, which may be null.
bool IsOurURI(const char* uri);

}  // namespace vestrel::shell::gtk
