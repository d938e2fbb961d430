#pragma once
// What one Run of the shell shares between the UI thread and its request and call threads,
// and the pieces of the backend that set themselves up on it.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/clipboard_gate.h"
#include "platform/shell/download_notice.h"
#include "platform/shell/gtk/dispatcher.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/local_origin.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/permissions.h"
#include "platform/shell/screen_room.h"
#include "platform/shell/serve.h"
#include "platform/shell/shell.h"
#include "platform/shell/window_memory.h"
#include "platform/shell/work.h"

namespace vestrel::shell::gtk {

// Shared so that work finishing later (a link handed to the desktop) can hold it weakly.
struct State : std::enable_shared_from_this<State> {
  // Fixed before the window exists; read from any thread.
  std::shared_ptr<Dispatcher> UI;
  // Requests, calls from the page, downloads and the startup hook; shut down by Run.
  std::unique_ptr<WorkRunner> Work;
  ServeConfig Serve;
  std::function<void(std::vector<WebViewCookie>)> OnPageCookies;
  // The window's origin on loopback (local_origin.h); stopped by Run once the window is gone.
  std::unique_ptr<LocalOrigin> Origin;
  std::vector<Binding> Bindings;
  std::function<void(const std::string&)> OpenExternal;
  std::function<void(const std::string&, const std::string&)> OnOpenExternalFailed;

  // Set once the UI loop has ended: late closures then only release what they hold.
  std::atomic<bool> Closed{false};

  // UI thread only; null once the window is gone.
  GtkWindow* Window = nullptr;
  WebKitWebView* View = nullptr;
  GMainLoop* Loop = nullptr;
  AboutBox About;
  std::string Title;
  std::string IconPNG;
  // What the window remembers for the decisions of navigation_policy.h: when the user last
  // acted, when the page's process last ended.
  NavigationPolicy Policy;
  std::string DiagnosticLogPath;
  std::function<void(const std::string&)> OnPageProcessEnded;
  GtkSearchBar* FindBar = nullptr;
  GtkEntry* FindEntry = nullptr;
  GtkLabel* FindCount = nullptr;
  // The user's last choices in the print dialog, offered again the next time.
  GObjectPtr<GtkPrintSettings> PrintSettings;
  GObjectPtr<GtkPageSetup> PageSetup;
  // The «Вид» menu's history items, kept sensitive only while they can act.
  GtkWidget* BackItem = nullptr;
  GtkWidget* ForwardItem = nullptr;
  // Size, maximised state and zoom as last seen, for the next start; null without an app id.
  std::shared_ptr<WindowMemory> Memory;
  std::string AppID;
  // What the user allowed or refused pages, and the file it is kept in (empty without an
  // app id: nothing kept on disk).
  PermissionMemory Permissions;
  std::string PermissionsPath;
  // Whether a clipboard request can be our top document's; permissions.cpp.
  ClipboardGate Clipboard;
  // Notifications on the desktop that pages showed; notifications.cpp.
  std::shared_ptr<class NotificationCenter> Notifications;
  // The bar that says a download ended (download_bar.cpp); inside the window.
  GtkWidget* DownloadBar = nullptr;
  // What paste.cpp knows of the clipboard's picture.
  std::shared_ptr<class PastedPicture> Paste;
  // The page load now shown, counting from 1: a page call carries the number of the load
  // that made it, and what a page was allowed ends with it. Also counts a load that starts,
  // so calls of a page on its way out are not the next page's. file_prompt.cpp.
  uint64_t PageLoad = 1;
  std::vector<GtkWidget*> FilePrompts;  // open, of the page load now shown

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

// shell::IsOurURI (navigation_policy.h) of what the engine reports, which may be null.
bool IsOurURI(const char* uri);
// The pages a user script of ours goes into (with the frames it names). WebKit's allow-list
// takes no port (a pattern with one matches nothing), so this names every port of
// 127.0.0.1: a frame of another local server gets the scripts too. The top frame is always
// ours, and whatever a script asks of the shell is checked against the exact origin
// (IsOurURI) on the way in.
inline const gchar* const kOurPages[] = {"http://127.0.0.1/*", nullptr};

// page_scripts.cpp: every page script of the shell's table (platform/shell/page_scripts.h),
// before the first page loads; fails only when a script of the build does not assemble.
Result<void> InstallPageScripts(WebKitUserContentManager* manager);

// bridge.cpp: the message channel of the isolated bridge.
void InstallBridge(const std::shared_ptr<State>& state, WebKitUserContentManager* manager);

// navigation.cpp: the view's navigations, new windows, answers and ended page process, as
// the policy (State::Policy) decides; the context menu.
void InstallNavigation(const std::shared_ptr<State>& state, WebKitWebView* view);
// Hands an http(s) URL to the launcher; anything else is dropped.
void LaunchExternal(State& state, const char* uri);

// external.cpp: what cannot be opened inside the window goes to the desktop; when the desktop
// cannot open it, the user gets the link to copy.
// Hands uri (any scheme) to the desktop's default handler.
void OpenWithDesktop(State& state, const std::string& uri);
// The dialog that offers a link the desktop could not open; logged through the app's hook.
void ShowOpenFailed(State& state, const std::string& uri, const std::string& error);
// Closes those of the window's dialogs from ShowOpenFailed whose link which accepts.
void CloseOpenFailed(State& state, const std::function<bool(const std::string&)>& which);

// permissions.cpp: WebKit's permission requests and queries answered by the portable policy,
// with a prompt where it asks the user. Before the first page loads.
void InstallPermissions(const std::shared_ptr<State>& state, WebKitWebView* view);
// «Сбросить разрешения»: every page asks again.
void ResetPermissions(State& state);

// sandbox.cpp: turns the engine's sandbox on when probe (ProbeSandbox) succeeded, with the
// paths the window's features need; otherwise tells unavailable why. Before any page
// process starts.
void ConfinePageProcesses(WebKitWebContext* context, const Result<void>& probe,
                          const std::function<void(const std::string&)>& unavailable);

// file_prompt.cpp: counts the window's page loads (State::PageLoad), and asks the user
// whether a page may read a local file, for the page load that asked.
void InstallFilePrompts(const std::shared_ptr<State>& state, WebKitWebView* view);
void AskToReadFile(State& state, const std::string& path, uint64_t page,
                   std::function<void(bool)> answer);

// clipboard_gate.cpp: the channel of the isolated scripts that feed State::Clipboard, in our
// top document and in every frame. Before the first page loads.
void InstallClipboardGate(const std::shared_ptr<State>& state, WebKitUserContentManager* manager);

// notifications.cpp: a page's notifications shown through the application's GNotification;
// a click brings the window forward and reaches the page.
void InstallNotifications(const std::shared_ptr<State>& state, WebKitWebView* view);

// paste.cpp: a picture on the clipboard (and no text) reaches the page's paste event as a
// PNG file, from the keys, the «Правка» menu and the context menu alike.
void InstallPaste(const std::shared_ptr<State>& state, WebKitWebView* view);
// The engine's paste, with the clipboard's picture where the engine would drop it.
void PasteFromClipboard(State& state);

// spelling.cpp: the spelling dictionaries load when a field of ours that takes text first
// gets focus.
// The words the user adds to the dictionary are kept in $XDG_DATA_HOME/<app id>/spelling
// (without an id, where the library keeps them itself). Before any thread starts: it sets the
// spelling library's
// environment.
void KeepLearnedWords(const std::string& appID);
void InstallSpelling(WebKitWebView* view, WebKitUserContentManager* manager,
                     std::vector<std::string> languages);

// drop.cpp: local files dropped on our page reach its drop handler as files.
void InstallDrop(const std::shared_ptr<State>& state, WebKitWebView* view);

// history.cpp: back, forward and reload, from keys, mouse buttons and the menu.
void GoBack(State& state);
void GoForward(State& state);
void Reload(State& state, bool bypassCache);
void InstallHistory(const std::shared_ptr<State>& state, WebKitWebView* view);

// context_menu.cpp: WebKit's stock items, in Russian whatever its translations lack.
void RelabelContextMenu(WebKitContextMenu* menu);

// ended.cpp: the page's process ended, and the policy answered (not Nothing): noted on
// standard error and through the app's hook; ShowShellPage: the shell's own page in its place.
void PageProcessEnded(State& state, WebKitWebView* view, PageProcessEnd why,
                      PageProcessAnswer answer);

// loading.cpp: the view in an overlay with a thin bar that shows a page on its way (not for
// loads that end within half a second).
GtkWidget* WithLoadingBar(GtkWidget* view, const Color& accent);

// window_state.cpp: the window's size, maximised state and zoom across restarts, in
// $XDG_STATE_HOME/<app id>/. Restore before the window is shown; Save when it closes.
void RestoreWindowState(const std::shared_ptr<State>& state);
void SaveWindowState(State& state);
// The work area (the screen less panels and docks) of the monitor the window opens on: the
// primary one, else the first; all zero when there is none.
GdkRectangle WorkArea(GtkWindow* window);
// How much of that the window's menus and page may take when it opens (screen_room.h):
// under Wayland the toolkit reports the whole monitor for the work area.
ScreenRoom RoomFor(GtkWindow* window);

// browser.cpp: what users expect of a browser window: zoom, find in page.
void ZoomIn(State& state);
void ZoomOut(State& state);
void ZoomReset(State& state);
// Ctrl + the mouse wheel over the page, and a touchpad's pinch, zoom in the same steps.
void InstallWheelZoom(const std::shared_ptr<State>& state, WebKitWebView* view);
// printing.cpp: the print dialog for the page, with its preview; also what window.print()
// opens.
void Print(State& state);
void InstallPrinting(const std::shared_ptr<State>& state, WebKitWebView* view);
GtkWidget* BuildFindBar(const std::shared_ptr<State>& state);
void ShowFindBar(State& state);

// downloads.cpp: files the page offers are saved where the user says, through a save
// dialog that starts in the Downloads folder.
void InstallDownloads(const std::shared_ptr<State>& state, WebKitWebContext* context);

// download_bar.cpp: the bar at the window's bottom that tells how a download ended (path:
// where it went, or was to go), and the desktop too while the window is not focused.
GtkWidget* BuildDownloadBar(const std::shared_ptr<State>& state);
void ShowDownloadEnd(State& state, DownloadEnd end, const std::string& path, int status = 0);

// connectivity.cpp: tells hook when the network comes back or changes (GNetworkMonitor)
// and when the computer wakes from sleep (logind's PrepareForSleep on the system bus),
// until the watch is destroyed. On the UI thread only.
class ConnectivityWatch;
std::shared_ptr<ConnectivityWatch> WatchConnectivity(std::function<void(ConnectivityEvent)> hook);

// single.cpp: one running copy per application id (none for an empty id). True for the
// first copy, whose window later launches bring to the front; false for a later copy,
// which has handed over to the first and must end without a window of its own.
bool ClaimFirstCopy(const std::shared_ptr<State>& state, const std::string& id);
// The application that holds the id on the session bus (what desktop notifications are
// sent through); null without an id or a bus.
GApplication* TheApplication();

// window.cpp: the window with its menus and the About box.
struct WindowParts {
  GtkWindow* Window;
  GtkWidget* MenuBar;
};
// The window's icon in the sizes window managers ask for; made from the app's PNG on a
// thread of its own, started before GTK is (with no thread to be had, when asked for).
using IconSizes = std::vector<GObjectPtr<GdkPixbuf>>;
std::future<IconSizes> PrepareWindowIcon(std::string png);
WindowParts BuildWindow(const std::shared_ptr<State>& state, const Options& options,
                        GtkWidget* view, const IconSizes& icon);
void ShowAbout(State& state);
// clipboard_text.cpp: text the clipboard offers only under X's own names (UTF8_STRING,
// STRING) is offered under MIME types too, which the engine's clipboard reading needs, once
// the window has the focus.
void InstallClipboardText(GtkWindow* window);
// Present, focus and raise, as far as the windowing system lets an app do that.
void PresentWindow(GtkWindow* window);

}  // namespace vestrel::shell::gtk
