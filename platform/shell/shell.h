#pragma once
// The desktop window shell: one native window with the system web view, whose every
// request goes to the app's asset handler on our own origin. This header is the portable
// face of the shell; each platform backend implements Run and the Runtime behind Context.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"
#include "platform/http/handler.h"
#include "platform/http/tls_identity.h"
#include "platform/shell/identity.h"

namespace vestrel::shell {

// kShellIdentifier, kOrigin and the script paths live in platform/shell/identity.h, which
// code that must not link the shell (the app's HTTP core) includes on its own.

struct Color {
  uint8_t R = 255, G = 255, B = 255, A = 255;
};

enum class StartState { Normal = 0, Maximised = 1, Fullscreen = 3 };

struct AboutBox {
  std::string Title;
  std::string Message;  // may hold line breaks
  std::string IconPNG;  // PNG bytes; empty: the window icon
  // Each shown when set.
  std::string Version;  // "0.1.0"
  std::string Website;  // an http(s) URL, shown as a link
  std::string Support;  // an e-mail address, shown as a mailto link
  std::string License;  // one line
};

// What runtime calls act on. Backends implement it; tests can fake it.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Each call is queued to the UI thread and returns at once; callable from any thread.
  virtual void RunScript(std::string script) = 0;
  // Calls every page listener of name with the values as arguments.
  virtual void EmitEvent(std::string name, std::vector<nlohmann::json> data) = 0;
  virtual void UnminimiseWindow() = 0;
  virtual void ShowWindow() = 0;  // present, focus, bring the app to the front
  // Closes the dialogs that offer a link the desktop could not open, for each link that
  // which accepts (asked on the UI thread): what the link was for has happened another way.
  virtual void CloseLinkDialogs(std::function<bool(const std::string& link)> which) { (void)which; }
  // Asks the user whether the page load `page` (Caller::Page) may read the file at path
  // (absolute, as the system resolved it), naming the file and its folder. answer(true)
  // only for «Разрешить» while that page is still shown; false for a refusal, a closed
  // prompt, a page that is gone or a window that closes. answer is called once, on the UI
  // thread.
  virtual void AskToReadFile(std::string path, uint64_t page, std::function<void(bool)> answer) {
    (void)path;
    (void)page;
    answer(false);
  }
  // Empties the web view's memory and disk caches: what was answered to one session is not
  // kept for the next.
  virtual void ForgetAnswers() {}
};

// The opaque handle the startup hook receives; every runtime call needs it.
using Context = std::shared_ptr<Runtime>;

// Runtime calls. An empty context is a programming error: the process ends with a
// message naming the call.
void RunScript(const Context& ctx, std::string script);
void EmitEvent(const Context& ctx, std::string name, std::vector<nlohmann::json> data);
void UnminimiseWindow(const Context& ctx);
void ShowWindow(const Context& ctx);
void CloseLinkDialogs(const Context& ctx, std::function<bool(const std::string& link)> which);
// Runtime::AskToReadFile, with answer called exactly once whatever the backend does (false
// when it drops the question unanswered).
void AskToReadFile(const Context& ctx, std::string path, uint64_t page,
                   std::function<void(bool)> answer);

// Who made a page call, as far as the backend can show it; anything it cannot show is
// false or 0.
struct Caller {
  bool TopFrame = false;   // the window's top-level document, not a frame inside it
  bool OurOrigin = false;  // a document of kOrigin
  // Which page load of the window made the call, counting from 1: what a page was allowed
  // ends with the page.
  uint64_t Page = 0;
};

void ForgetAnswers(const Context& ctx);

// A cookie of our origin in the web view's store (host-only on 127.0.0.1).
struct WebViewCookie {
  std::string Name;
  std::string Value;
  bool HttpOnly = true;
  std::string Path = "/";
  int64_t ExpiresUnix = 0;  // seconds since 1970; 0: a session cookie
};

// One operation the page may call, as "main.App.BackendURL". Arguments arrive as a JSON
// array already checked against Params; the result is the JSON of the first result, or
// an error whose text rejects the page's promise.
enum class ParamType { String, Integer, Number, Boolean, Object, Array, Any };
struct Binding {
  std::string Name;
  std::vector<ParamType> Params;
  std::function<Result<nlohmann::json>(const nlohmann::json& args, const Caller& caller)> Call;
};

// What the desktop reports that may change whether a server can be reached.
enum class ConnectivityEvent {
  NetworkChanged,  // the network came back or changed
  Resumed,         // the computer woke from sleep
};

struct Options {
  std::string Title;
  int Width = 1024, Height = 768;   // initial content size
  int MinWidth = 0, MinHeight = 0;  // 0: no minimum
  StartState Start = StartState::Normal;
  Color Background;
  // The bar that shows a page on its way (from the first frame until the start page is
  // there, and for slow page loads).
  Color Accent{53, 132, 228, 255};
  std::string IconPNG;  // window icon, PNG bytes
  // Reverse-DNS id of the app ("org.example.App"): the name the desktop knows the program
  // by (its window class, which its desktop entry names), and the name of the folders in
  // the user's data and cache directories where the web view keeps what pages store and
  // its caches. Empty: the program's file name, and nothing of the web view kept on disk.
  std::string AppID;
  // Dictionaries for spell checking in text fields, as "ru_RU"; empty: no spell checking.
  std::vector<std::string> SpellCheckLanguages;
  bool Resizable = true;
  bool Frameless = false;
  AboutBox About;

  // Answers every request of the window's pages, served on the window's own loopback http
  // origin (kOrigin) past its door; on a connection thread, so it may block.
  http::Handler AssetHandler;
  // The port of our origin; 0: the user's own (PreferredOriginPort). Another port is
  // another origin, with what pages stored kept apart.
  uint16_t OriginPort = 0;
  // What the origin proves itself with; none: a key and certificate made for this launch.
  // The web view trusts that certificate for 127.0.0.1 on any port, so a test that serves
  // its other sites with the same identity has them trusted too.
  std::optional<http::TlsIdentity> OriginIdentity;
  // Put into the web view's cookie store before the first load.
  std::vector<WebViewCookie> Cookies;
  // Told (on a background thread) the cookies of our origin that pages may see (not
  // HttpOnly), each time the web view's store changed (a page script set or deleted one,
  // the service set one): all of them, as the store holds them now.
  std::function<void(std::vector<WebViewCookie>)> OnPageCookies;
  std::vector<Binding> Bindings;
  // On a background thread, once the window exists. It shares the threads that answer the
  // page's calls, so work that goes on for long belongs on a thread of the app's own.
  std::function<void(Context)> OnStartup;
  std::function<void(Context)> OnShutdown;  // on the main thread, after the loop ended
  // On the main thread while the window is open; must return at once.
  std::function<void(ConnectivityEvent)> OnConnectivityChange;

  // Opens an http(s) URL in the user's default browser; empty: the system's launcher.
  // Called on the UI thread, only for http and https URLs that the user asked for (a link
  // click, a window opened from a click, a navigation of ours that the service redirected
  // there); it must return quickly.
  std::function<void(const std::string& url)> OpenExternal;
  // Told (on the UI thread) when a link could not be handed to the desktop, after the user
  // was shown the link to copy; for the app's diagnostics.
  std::function<void(const std::string& url, const std::string& error)> OnOpenExternalFailed;

  // Where the shell's own messages go (see log.h), one line each, from any thread; empty:
  // standard error.
  std::function<void(std::string_view message)> Log;
  // The app's diagnostic log, named on the shell's own page when the page's process keeps
  // ending; empty: not named.
  std::string DiagnosticLogPath;
  // Told (on the UI thread) when the page's process ended other than by the shell's wish,
  // with what happened in a line; for the app's diagnostics.
  std::function<void(const std::string& what)> OnPageProcessEnded;
  // Told once, on the main thread before the window shows, when this system cannot confine
  // the page's processes (ProbeSandbox says why): they then run as the app does, with the
  // user's rights; for the app's diagnostics.
  std::function<void(const std::string& why)> OnSandboxUnavailable;

  // WebKit's web inspector (context menu and Ctrl+Shift+I); off for users.
  bool Inspector = false;
  // WebKit's stand-in camera and microphone in place of the desktop's devices; for the test
  // kit only, never for users.
  bool MockCaptureDevices = false;
};

// Creates the window, calls OnStartup, loads "/" of our origin and runs the UI loop until
// the window is closed, Quit is chosen, or SIGINT/SIGTERM arrives; then closes the window,
// calls OnShutdown and returns. Must be called on the main thread. Fails only when the
// shell cannot be set up (no display, for example).
// With an AppID only one copy runs per user session: when another copy already runs, Run
// brings that copy's window to the front and returns at once, successfully, without a
// window or either hook. The session bus decides; without one, a lock file in
// $XDG_RUNTIME_DIR (else in the configuration directory's AppID folder).
Result<void> Run(Options options);

}  // namespace vestrel::shell
