// Run on GTK 3 and WebKitGTK: the window, the web view on our origin, the UI loop, and the
// runtime calls that reach them from any thread.

#include <errno.h>
#include <glib-unix.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/gtk/bridge.h"
#include "platform/shell/gtk/browser.h"
#include "platform/shell/gtk/clipboard_gate.h"
#include "platform/shell/gtk/clipboard_text.h"
#include "platform/shell/gtk/connectivity.h"
#include "platform/shell/gtk/cookies.h"
#include "platform/shell/gtk/downloads.h"
#include "platform/shell/gtk/drop.h"
#include "platform/shell/gtk/ended.h"
#include "platform/shell/gtk/external.h"
#include "platform/shell/gtk/file_prompt.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/history.h"
#include "platform/shell/gtk/navigation.h"
#include "platform/shell/gtk/notifications.h"
#include "platform/shell/gtk/page_scripts.h"
#include "platform/shell/gtk/paste.h"
#include "platform/shell/gtk/permissions.h"
#include "platform/shell/gtk/printing.h"
#include "platform/shell/gtk/sandbox.h"
#include "platform/shell/gtk/single.h"
#include "platform/shell/gtk/spelling.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/gtk/theme.h"
#include "platform/shell/gtk/window.h"
#include "platform/shell/gtk/window_state.h"
#include "platform/shell/ipc.h"
#include "platform/shell/log.h"
#include "platform/shell/origin_proxy.h"
#include "platform/shell/sandbox.h"

namespace vestrel::shell {
namespace gtk {
namespace {

class GtkRuntime final : public Runtime {
 public:
  explicit GtkRuntime(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void RunScript(std::string script) override {
    post([script = std::move(script)](State& s) { evaluate(s, script); });
  }

  void EmitEvent(std::string name, std::vector<nlohmann::json> data) override {
    // Encoded here, on the caller's thread; the UI thread only hands it over. Events carry
    // app data (a sign-in code), so a page that is not ours never gets them.
    post([script = EventScript(name, data)](State& s) {
      if (IsOurURI(webkit_web_view_get_uri(s.View))) evaluate(s, script);
    });
  }

  void UnminimiseWindow() override {
    post([](State& s) { gtk_window_deiconify(s.Window); });
  }

  void ShowWindow() override {
    post([](State& s) { PresentWindow(s.Window); });
  }

  void CloseLinkDialogs(std::function<bool(const std::string& link)> which) override {
    post([which = std::move(which)](State& s) { CloseOpenFailed(s, which); });
  }

  void AskToReadFile(std::string path, uint64_t page, std::function<void(bool)> answer) override {
    // Dropped unrun when the window is gone: the question then goes unanswered, which the
    // portable side answers with a refusal.
    post([path = std::move(path), page, answer = std::move(answer)](State& s) {
      gtk::AskToReadFile(s, path, page, answer);
    });
  }

  void ForgetAnswers() override {
    post([](State& s) {
      WebKitWebsiteDataManager* data =
          webkit_web_context_get_website_data_manager(webkit_web_view_get_context(s.View));
      webkit_website_data_manager_clear(
          data,
          static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                              WEBKIT_WEBSITE_DATA_DISK_CACHE),
          0, nullptr, nullptr, nullptr);
    });
  }

 private:
  static void evaluate(State& s, const std::string& script) {
    webkit_web_view_evaluate_javascript(s.View, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  template <class F>
  void post(F fn) {
    state_->UI->Post([state = state_, fn = std::move(fn)] {
      if (state->Closed || !state->View || !state->Window) return;
      fn(*state);
    });
  }

  std::shared_ptr<State> state_;
};

// How long quitting waits for background work that is still running.
constexpr std::chrono::seconds kWorkGrace{2};

gboolean quitOnSignal(gpointer data) {
  static_cast<State*>(data)->Quit();
  return G_SOURCE_CONTINUE;
}

void preferLightAppearance() {
  if (const char* theme = g_getenv("GTK_THEME")) {
    std::string light = LightTheme(theme);
    if (light != theme) g_setenv("GTK_THEME", light.c_str(), TRUE);
  }
}

std::string displayNames() {
  auto env = [](const char* name) {
    const char* v = g_getenv(name);
    return std::string(name) + "=" + (v ? v : "(unset)");
  };
  return env("DISPLAY") + ", " + env("WAYLAND_DISPLAY");
}

// What pages store (local storage, IndexedDB, service workers) stays for the next run, in
// the user's data directory; caches go to the cache directory. Cookies stay in memory (no
// persistent cookie storage is set): the app's jar is where the service's cookies are kept,
// and the door's secret must end with the launch.
GObjectPtr<WebKitWebContext> newContext(const Options& options) {
  GObjectPtr<WebKitWebContext> context;
  if (options.AppID.empty()) {
    context.reset(webkit_web_context_new_ephemeral());
  } else {
    GCharPtr data(g_build_filename(g_get_user_data_dir(), options.AppID.c_str(), nullptr));
    GCharPtr cache(g_build_filename(g_get_user_cache_dir(), options.AppID.c_str(), nullptr));
    g_mkdir_with_parents(data.get(), 0700);
    g_mkdir_with_parents(cache.get(), 0700);
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.get(), "base-cache-directory", cache.get(), nullptr));
    // HTTP authentication is the service's business, not the user's keyring's.
    webkit_website_data_manager_set_persistent_credential_storage_enabled(manager.get(), FALSE);
    context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  }
  // Our origin keeps cookies (the door's secret, the service's cookies for its pages); other
  // origins' frames get none, as this engine's browser blocks third-party cookies.
  webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(context.get()),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  return context;
}

// The web view trusts our origin's certificate, made for this launch, on 127.0.0.1 (the
// engine's allowance names a host, not a port); everything else it checks as always.
Result<void> trustOurCertificate(WebKitWebContext* context, const std::string& pem) {
  GError* raw = nullptr;
  GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(pem.c_str(), -1, &raw));
  GErrorPtr error(raw);
  if (!certificate)
    return Fail(std::string("perch: the origin's certificate: ") + (error ? error->message : "?"));
  webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(),
                                                    std::string(kLoopbackHost).c_str());
  return {};
}

// The web view follows the desktop's proxy; when that would take our origin's requests, and
// the door's secret with them, it gets settings of its own (origin_proxy.h): loopback
// direct, the rest as the desktop has it, per scheme.
void keepLoopbackDirect(WebKitWebContext* context, const std::string& origin,
                        const std::function<void(const std::string&)>& note) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (!resolver) return;
  auto firstProxy = [resolver](const std::string& uri) -> std::string {
    GError* raw = nullptr;
    gchar** proxies = g_proxy_resolver_lookup(resolver, uri.c_str(), nullptr, &raw);
    GErrorPtr error(raw);
    std::string first = proxies && proxies[0] ? proxies[0] : "direct://";
    g_strfreev(proxies);
    return first;
  };
  auto own = ProxiesKeepingOriginDirect(origin, firstProxy);
  if (!own) return;
  const gchar* ignore[] = {"127.0.0.0/8", "localhost", "::1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      own->Http == "direct://" ? nullptr : own->Http.c_str(), ignore);
  if (own->Https != own->Http)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https", own->Https.c_str());
  webkit_website_data_manager_set_network_proxy_settings(
      webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
      settings);
  webkit_network_proxy_settings_free(settings);
  note(OwnProxySettingsNote(*own));
}

// The window's process runs about twenty threads (the origin's, WebKit's, GLib's) that each
// allocate a little; glibc gives each contending thread an arena of its own (up to eight
// per core), and every arena keeps its freed pages. Two arenas hold the same work in about
// 3.5 MB less (measured beside the browser, same page: 0.96x of the process's anonymous
// memory), without a change in page-load times. The web view's own processes are not ours
// to tune. Must come before the threads start: arenas already made stay.
void limitMallocArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

template <class Hook>
void callHook(const char* name, const Hook& hook, const Context& ctx) {
  try {
    hook(ctx);
  } catch (const std::exception& e) {
    Logf("%s failed: %s", name, e.what());
  } catch (...) {
    Logf("%s failed", name);
  }
}

}  // namespace
}  // namespace gtk

Result<void> Run(Options options) {
  using namespace gtk;
  // This run's sink, and none after it: a sink may hold what lives only as long as the run
  // (a test's window), and what is logged later goes to standard error.
  SetLogSink(options.Log);
  struct SinkReset {
    ~SinkReset() { SetLogSink(nullptr); }
  } sinkReset;
  if (getpid() != gettid()) return Fail("perch: Run must be called on the main thread");
  if (!options.AssetHandler) return Fail("perch: no asset handler");
  if (auto ok = ValidateBindings(options.Bindings); !ok) return Fail(Wrap("perch", ok.error()));

  limitMallocArenas();
  // Bubblewrap's trial run (a few milliseconds) overlaps the toolkit's start; with no thread
  // to be had, it runs when its answer is needed.
  std::future<Result<void>> sandbox;
  try {
    sandbox = std::async(std::launch::async, [] { return ProbeSandbox(); });
  } catch (const std::system_error&) {
  }
  KeepLearnedWords(options.AppID);
  auto icon = PrepareWindowIcon(options.IconPNG);
  preferLightAppearance();
  // The program name becomes the window's class, which desktops match to the desktop
  // entry of the same name: one task switcher entry with the entry's name and icon.
  if (!options.AppID.empty()) {
    g_set_prgname(options.AppID.c_str());
  } else if (!g_get_prgname()) {
    g_set_prgname(program_invocation_short_name);
  }
  // GLib takes the application's name once per process; dialogs (printing) show it.
  static bool named = false;
  if (!named && !options.Title.empty()) {
    g_set_application_name(options.Title.c_str());
    named = true;
  }
  // GTK would derive the class from the name with a capital letter; its own --class
  // option is what keeps the two equal.
  std::string classOption = "--class=" + options.AppID;
  char* args[] = {program_invocation_name, classOption.data(), nullptr};
  int argc = options.AppID.empty() ? 1 : 2;
  char** argv = args;
  if (!gtk_init_check(&argc, &argv)) {
    return Fail("perch: cannot open a display (" + displayNames() + ")");
  }
  GtkSettings* gtkSettings = gtk_settings_get_default();
  // Setting it at all reloads the theme, even to the value it already has.
  gboolean preferDark = FALSE;
  g_object_get(gtkSettings, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  if (preferDark) g_object_set(gtkSettings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  gchar* themeName = nullptr;
  g_object_get(gtkSettings, "gtk-theme-name", &themeName, nullptr);
  GCharPtr theme(themeName);
  if (theme) {
    std::string light = LightTheme(theme.get());
    if (light != theme.get()) g_object_set(gtkSettings, "gtk-theme-name", light.c_str(), nullptr);
  }

  auto state = std::make_shared<State>();
  // A second launch hands over to the running copy and ends here, successfully.
  if (!ClaimFirstCopy(state, options.AppID)) return {};
  state->UI = Dispatcher::Create(g_main_context_default());
  state->Work = std::make_unique<WorkRunner>();
  state->Serve = ServeConfig{options.AssetHandler, RuntimeScriptFor(options.Bindings),
                             std::string(BridgeScript()), options.Background};
  state->AppID = options.AppID;
  auto note = [](const std::string& line) { Log(line); };
  auto origin = LocalOrigin::Start(state->Serve, note, options.OriginPort, options.OriginIdentity);
  if (!origin) return Fail(origin.error());
  state->Origin = std::move(*origin);
  // Before anything reads our origin: the window's scripts, the page's allow-lists.
  OriginName::Set(state->Origin->Port());
  state->Title = options.Title;

  GObjectPtr<WebKitWebContext> context = newContext(options);
  ConfinePageProcesses(context.get(), sandbox.valid() ? sandbox.get() : ProbeSandbox(),
                       options.OnSandboxUnavailable);
  if (auto trusted = trustOurCertificate(context.get(), state->Origin->Certificate()); !trusted)
    return Fail(trusted.error());
  keepLoopbackDirect(context.get(), std::string(kOrigin), note);
  // The door's secret, HttpOnly: no page script reads it.
  std::vector<WebViewCookie> cookies = options.Cookies;
  cookies.push_back({std::string(kDoorCookie), state->Origin->Keys().Secret, true});
  auto cookiesGiven = GiveCookies(context.get(), cookies);
  // The store's changes reach the app only once it holds all of these: a change seen
  // halfway would read as the page having removed the cookies still on their way.
  cookiesGiven->OnAllGiven = [weak = std::weak_ptr<State>(state), context = context.get(),
                              hook = options.OnPageCookies] {
    if (auto s = weak.lock()) WatchPageCookies(s, context, hook);
  };
  if (cookiesGiven->Pending == 0) std::exchange(cookiesGiven->OnAllGiven, nullptr)();

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (auto scripts = InstallPageScripts(content.get()); !scripts) return Fail(scripts.error());
  InstallBridge(state, content.get(), options.Bindings);
  // Media streams: getUserMedia reaches the desktop's camera and microphone (through
  // GStreamer) once the user allowed it; permissions.cpp asks.
  GObjectPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
      "enable-developer-extras", options.Inspector, "javascript-can-open-windows-automatically",
      FALSE, "enable-media-stream", TRUE, "enable-mock-capture-devices", options.MockCaptureDevices,
      nullptr));
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), "settings",
                                            settings.get(), nullptr));
  state->View = WEBKIT_WEB_VIEW(view);
  GdkRGBA background{options.Background.R / 255.0, options.Background.G / 255.0,
                     options.Background.B / 255.0, options.Background.A / 255.0};
  webkit_web_view_set_background_color(state->View, &background);
  InstallExternal(state, options.OpenExternal, options.OnOpenExternalFailed);
  InstallNavigation(state, state->View);
  InstallPageEnd(state, state->View, options.DiagnosticLogPath, options.OnPageProcessEnded);
  InstallPermissions(state, state->View);
  InstallFilePrompts(state, state->View);
  InstallClipboardGate(state, content.get());
  InstallNotifications(state, state->View);
  InstallPaste(state, state->View);
  InstallDrop(state, state->View);
  InstallSpelling(state->View, content.get(), options.SpellCheckLanguages);
  InstallPrinting(state, state->View);
  InstallWheelZoom(state, state->View);
  InstallDownloads(state, context.get());

  WindowParts parts = BuildWindow(state, options, view, icon.get());
  state->Window = parts.Window;
  InstallClipboardText(state->Window);
  InstallHistory(state, state->View, parts.BackItem, parts.ForwardItem);
  RestoreWindowState(state);
  MainLoopPtr ownedLoop(g_main_loop_new(nullptr, FALSE));
  GMainLoop* loop = ownedLoop.get();
  state->Loop = loop;
  guint onInt = g_unix_signal_add(SIGINT, quitOnSignal, state.get());
  guint onTerm = g_unix_signal_add(SIGTERM, quitOnSignal, state.get());

  // The window exists and has its place: the hook may start its work (the app's first
  // health check) while the window goes on screen.
  Context ctx = std::make_shared<GtkRuntime>(state);
  if (options.OnStartup) {
    if (!state->Work->Post(Lane::Calls,
                           [hook = options.OnStartup, ctx] { callHook("OnStartup", hook, ctx); })) {
      Logf("no thread for OnStartup");
    }
  }
  // The page's process starts on this call and is the longest wait before the page; the
  // window's first frame is drawn only once the loop runs, after it either way. Mapping the
  // window first (20-55 ms measured) only made the page's process start later.
  webkit_web_view_load_uri(state->View, (std::string(kOrigin) + "/").c_str());
  PresentWindow(state->Window);
  std::shared_ptr<ConnectivityWatch> connectivity;
  if (options.OnConnectivityChange) connectivity = WatchConnectivity(options.OnConnectivityChange);

  // A store that refused a cookie leaves a window whose origin turns every request away.
  cookiesGiven->OnFailure = [loop] { g_main_loop_quit(loop); };
  if (cookiesGiven->Error.empty()) g_main_loop_run(loop);
  cookiesGiven->OnFailure = nullptr;

  g_source_remove(onInt);
  g_source_remove(onTerm);
  SaveWindowState(*state);
  connectivity.reset();
  state->Closed = true;
  state->Loop = nullptr;
  state->View = nullptr;
  GtkWidget* window = GTK_WIDGET(state->Window);
  state->Window = nullptr;
  gtk_widget_destroy(window);
  // Let the window leave the screen before the app's last words.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Work still running ends here: with the page gone its writes fail and calls answer into
  // nothing. A request waiting on a server that sends nothing is not waited for long.
  state->Work->Shutdown(kWorkGrace);
  state->Origin->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kWorkGrace));
  if (options.OnShutdown) callHook("OnShutdown", options.OnShutdown, ctx);
  // The store answers within milliseconds; a window closed sooner still hears it out, so
  // that nothing of this run is left to answer into the next.
  for (int i = 0; cookiesGiven->Pending > 0 && i < 200; ++i) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  if (!cookiesGiven->Error.empty())
    return Fail("perch: the web view did not take a cookie: " + cookiesGiven->Error);
  return {};
}

}  // namespace vestrel::shell
