// What a page asks of the window, in a real window on a private session bus: the prompt
// (allowed, refused, closed), what is kept across a restart and forgotten by «Сбросить
// разрешения», frames refused without a prompt, the mock camera after «Разрешить», and a
// notification reaching a fake desktop notification server, whose click reaches the page;
// a finished download reaching it while the window is not focused.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/http/body.h"
#include "platform/shell/shell.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/gtk_ui.h"
#include "tests/support/journal.h"
#include "tests/support/proc.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x11.h"

#include <gdk/gdkx.h>

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = "Вестрел";
constexpr const char* kAppID = "ru.vestrel.PermissionsTest";

constexpr const char* kPage = R"html(<!doctype html><meta charset=utf-8>
<title>Разрешения</title>
<button id=read style="position:fixed;left:0;top:0;width:300px;height:200px">Прочитать</button>
<div id=edit contenteditable style="position:fixed;left:0;top:220px;width:300px;height:100px"></div>
<div id=down style="position:fixed;left:0;top:340px;width:300px;height:60px">Нажать</div>
<script>
var reads = 0, pastes = 0, downs = 0;
document.getElementById('read').addEventListener('click', function () {
  var key = 'read' + (++reads);
  navigator.clipboard.readText().then(function (t) { report(key, t); },
                                      function (e) { report(key, failure(e)); });
});
// A read on the press of the mouse button, before the engine moves the focus.
document.getElementById('down').addEventListener('mousedown', function () {
  var key = 'down' + (++downs);
  navigator.clipboard.readText().then(function (t) { report(key, t); },
                                      function (e) { report(key, failure(e)); });
});
// A script's paste into a field of ours, from a click.
var edit = document.getElementById('edit');
edit.addEventListener('click', function () {
  var key = 'paste' + (++pastes), text = null;
  var seen = function (e) { text = e.clipboardData.getData('text/plain'); };
  edit.addEventListener('paste', seen);
  var done = document.execCommand('paste');
  edit.removeEventListener('paste', seen);
  report(key, {done: done, text: text});
});
function report(key, value) {
  fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})});
}
function failure(e) { return e && e.name ? e.name : String(e); }
window.addEventListener('message', function (e) { report(e.data.key, e.data.value); });
function frame(src) {
  var f = document.createElement('iframe');
  f.src = src;
  document.body.appendChild(f);
}
// A frame that asks for what the top-level document could get.
var frameAsks = "<script>" +
  "Notification.requestPermission().then(function (v) {" +
  "  parent.postMessage({key: 'frame-notifications', value: v}, '*'); });" +
  "if (!navigator.mediaDevices) parent.postMessage({key: 'frame-camera', value: 'none'}, '*');" +
  "else navigator.mediaDevices.getUserMedia({video: true}).then(" +
  "  function () { parent.postMessage({key: 'frame-camera', value: 'live'}, '*'); }," +
  "  function (e) { parent.postMessage({key: 'frame-camera', value: e.name}, '*'); });" +
  "<\/script>";
function camera(key) {
  navigator.mediaDevices.getUserMedia({video: true}).then(function (s) {
    var t = s.getVideoTracks()[0];
    report(key, t && t.readyState === 'live' ? 'live' : 'no track');
  }, function (e) { report(key, failure(e)); });
}
function microphone(key) {
  navigator.mediaDevices.getUserMedia({audio: true}).then(function (s) {
    report(key, s.getAudioTracks().length ? 'live' : 'no track');
  }, function (e) { report(key, failure(e)); });
}
function query(key, name) {
  navigator.permissions.query({name: name}).then(function (s) { report(key, s.state); },
                                                 function (e) { report(key, failure(e)); });
}
function notify(key) {
  var n = new Notification('Ответ готов', {body: 'Задача 5 решена'});
  n.onclick = function () { report(key, 'clicked'); };
  n.onshow = function () { report(key + '-shown', true); };
  n.onclose = function () { report(key + '-closed', true); };
}
// Another site's frame that pastes with a script from a click in it, and again when the focus
// leaves it (the handler then runs within the user's click on our page).
var framePastes = "<div id=e contenteditable style='height:180px'>x</div><script>" +
  "var e = document.getElementById('e'), n = 0, away = 0;" +
  "e.addEventListener('paste', function (ev) {" +
  "  parent.postMessage({key: 'frame-pasted', value: ev.clipboardData.getData('text/plain')}, '*');" +
  "});" +
  "e.addEventListener('click', function () {" +
  "  parent.postMessage({key: 'frame-paste' + (++n), value: document.execCommand('paste')}, '*');" +
  "});" +
  "e.addEventListener('blur', function () {" +
  "  parent.postMessage({key: 'frame-blur' + (++away), value: document.execCommand('paste')}, '*');" +
  "});" +
  "<\/script>";
function pastingFrame() {
  var f = document.createElement('iframe');
  f.src = "data:text/html," + encodeURIComponent(framePastes);
  f.style = 'position:fixed;left:320px;top:0;width:300px;height:200px;border:0';
  f.onload = function () { report('pasting-frame', true); };
  document.body.appendChild(f);
}
</script>)html";

// The fake desktop notification server: owns org.freedesktop.Notifications on the session
// bus through a connection of its own, keeps what it was asked to show, and can click.
class FakeNotifications {
 public:
  struct Shown {
    std::string App, Title, Body, DesktopEntry;
    uint32_t ID = 0;
  };

  ~FakeNotifications() {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    if (bus_) g_object_unref(bus_);
  }

  bool Start() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(error);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) return fail(error);
    static const char* kXML =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, &error);
    if (!info) return fail(error);
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::call, nullptr, nullptr, {}};
    guint id =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (!id) return fail(error);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) return fail(error);
    guint32 got = 0;
    g_variant_get(r, "(u)", &got);
    g_variant_unref(r);
    return got == 1;  // the primary owner
  }

  std::vector<Shown> All() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  std::vector<uint32_t> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // A click on the notification, as the server reports it.
  void Click(uint32_t id) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  static bool fail(GError* error) {
    ADD_FAILURE() << "fake notification server: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }

  static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                   GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    std::string m = method;
    if (m == "Notify") {
      const char *app, *icon, *title, *body;
      guint32 replaces;
      GVariant* actions;
      GVariant* hints;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body,
                    &actions, &hints, &timeout);
      Shown s{app, title, body, "", 0};
      const char* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.DesktopEntry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      std::lock_guard lock(self->mu_);
      s.ID = replaces ? replaces : ++self->next_;
      self->shown_.push_back(s);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.ID));
    } else if (m == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mu_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
      const char* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  GDBusConnection* bus_ = nullptr;  // its own, so the server's name goes with it
  guint object_ = 0;
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
  uint32_t next_ = 0;
};

// The prompt on the screen: its question, its buttons as a screen reader names them, and
// its X window. Empty question: no prompt.
struct Prompt {
  std::string Question;
  std::vector<std::string> Buttons;
  unsigned long XID = 0;
  unsigned long WindowXID = 0;  // the app's window, which it should be a dialog of
};

GtkWidget* promptDialog() {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) return w;
  }
  return nullptr;
}

Prompt readPrompt() {
  Prompt p;
  GtkWidget* dialog = promptDialog();
  if (!dialog) return p;
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  p.Question = text ? text : "";
  g_free(text);
  std::vector<GtkWidget*> inside;
  WidgetsOf(dialog, inside);
  for (GtkWidget* w : inside) {
    if (!GTK_IS_BUTTON(w)) continue;
    const char* name = atk_object_get_name(gtk_widget_get_accessible(w));
    p.Buttons.push_back(name ? name : "");
  }
  if (GdkWindow* g = gtk_widget_get_window(dialog)) p.XID = gdk_x11_window_get_xid(g);
  if (WebKitWebView* v = TheWebView()) {
    if (GdkWindow* g = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(v))))
      p.WindowXID = gdk_x11_window_get_xid(g);
  }
  return p;
}

std::optional<Prompt> waitForPrompt(Clock::duration within = kUIWait) {
  for (auto deadline = Clock::now() + within; Clock::now() < deadline;) {
    auto p = OnUI<Prompt>(readPrompt);
    if (p && !p->Question.empty() && p->XID) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return std::nullopt;
}

bool promptShown() {
  return OnUI<bool>([] { return promptDialog() != nullptr; }).value_or(false);
}

void evaluate(const std::string& script) {
  OnUI<bool>([script] {
    if (WebKitWebView* v = TheWebView()) {
      webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    return true;
  });
}

bool activateMenuItem(const std::string& label) {
  return OnUI<bool>([label] {
           for (GtkWidget* w : AllWidgets()) {
             if (!GTK_IS_MENU_ITEM(w)) continue;
             GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
             if (!sub) continue;
             std::vector<GtkWidget*> inner;
             WidgetsOf(sub, inner);
             for (GtkWidget* i : inner) {
               const char* l =
                   GTK_IS_MENU_ITEM(i) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i)) : nullptr;
               if (l && label == l) {
                 gtk_menu_item_activate(GTK_MENU_ITEM(i));
                 return true;
               }
             }
           }
           return false;
         })
      .value_or(false);
}

// Activates the item of an open context menu (a menu on screen that opens from no menu item)
// and closes the menu, as a click on the item does.
bool activateContextItem(const std::string& label) {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_MENU(w) || !gtk_widget_get_mapped(w)) continue;
    GtkWidget* from = gtk_menu_get_attach_widget(GTK_MENU(w));
    if (from && GTK_IS_MENU_ITEM(from)) continue;
    std::vector<GtkWidget*> inner;
    WidgetsOf(w, inner);
    for (GtkWidget* i : inner) {
      const char* l = GTK_IS_MENU_ITEM(i) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i)) : nullptr;
      if (l && label == l) {
        gtk_menu_item_activate(GTK_MENU_ITEM(i));
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(w));
        return true;
      }
    }
  }
  return false;
}

// How the user answers a prompt, by keyboard: the refusing button has the focus.
enum class Reply { Allow, Refuse, Close };

std::optional<std::string> answer(X11& user, const Prompt& p, Reply reply) {
  user.Focus(p.XID);
  switch (reply) {
    case Reply::Allow:
      user.Key("Tab");
      user.Key("Return");
      break;
    case Reply::Refuse:
      user.Key("Return");
      break;
    case Reply::Close:
      user.Key("Escape");
      break;
  }
  for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
    if (!promptShown()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return "the prompt stayed after the answer";
}

struct Shell {
  Journal Seen;
  // Files served besides the page: path -> {type, bytes}.
  std::map<std::string, std::pair<std::string, std::string>> Files;
  http::Handler Handler(const char* page) {
    return [this, page](http::ResponseWriter& w, http::Request& r) {
      if (r.Target.Path == "/report") {
        Seen.PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
        w.WriteHeader(204);
        return;
      }
      if (auto f = Files.find(r.Target.Path); f != Files.end()) {
        w.Header().Set("Content-Type", f->second.first);
        (void)w.Write(f->second.second);
        return;
      }
      if (r.Target.Path != "/") {
        w.WriteHeader(404);
        return;
      }
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(page);
    };
  }
  std::optional<json> Wait(const std::string& key) {
    return Seen.Wait(key, Clock::now() + kUIWait);
  }
};

// One run of the window with the driver's steps; the steps' failure, if any.
std::optional<std::string> runWindow(
    std::function<std::optional<std::string>(Shell&, X11&)> steps, const char* page = kPage,
    std::map<std::string, std::pair<std::string, std::string>> files = {}) {
  Shell shell;
  shell.Files = std::move(files);
  std::thread driver;
  std::optional<std::string> failed;
  shell::Options o;
  o.Title = kTitle;
  o.AppID = kAppID;
  o.MockCaptureDevices = true;
  o.AssetHandler = shell.Handler(page);
  o.Log = [&shell](std::string_view what) {
    if (what.find("pasted") != std::string_view::npos) shell.Seen.Put("notice", std::string(what));
  };
  o.OnStartup = [&](shell::Context) {
    driver = std::thread([&] {
      X11 user;
      if (!user.Connected()) {
        failed = "no X display";
      } else if (!user.WaitForWindow(kTitle, Clock::now() + kUIWait)) {
        failed = "the window never appeared";
      } else if (WaitForUI<bool>(
                     [] {
                       WebKitWebView* v = TheWebView();
                       return v && !webkit_web_view_is_loading(v);
                     },
                     true) != true) {
        failed = "the page never loaded";
      } else {
        failed = steps(shell, user);
      }
      ::kill(::getpid(), SIGTERM);
    });
  };
  auto ran = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  if (!ran) return ran.error().Message();
  return failed;
}

#define EXPECT_REPORT(key, want)                                                    \
  do {                                                                              \
    auto got_ = shell.Wait(key);                                                    \
    if (!got_) return std::string("the page never reported ") + key;                \
    if (*got_ != json(want))                                                        \
      return std::string(key) + ": " + got_->dump() + ", not " + json(want).dump(); \
  } while (0)

bool clipboardOffers(const std::string& type);
bool clipboardHolds(const std::string& type, const std::string& text);

TEST(Permissions, PromptKeepsDecisionsAcrossRestartsAndFramesAreRefused) {
  ScratchDir scratch("permissions");
  ::setenv("XDG_STATE_HOME", (scratch.Path() / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch.Path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch.Path() / "cache").c_str(), 1);
  const fs::path kept = scratch.Path() / "state" / kAppID / "permissions.json";
  FakeNotifications server;
  ASSERT_TRUE(server.Start());

  auto first = runWindow([&](Shell& shell, X11& user) -> std::optional<std::string> {
    // Frames ask first, while nothing is decided: refused, and nobody is asked.
    evaluate("frame(\"data:text/html,\" + encodeURIComponent(frameAsks))");
    EXPECT_REPORT("frame-notifications", "denied");
    // A frame without a secure context has no devices to ask for at all.
    if (auto cam = shell.Wait("frame-camera"); !cam || *cam == "live") {
      return "a frame's camera request: " + (cam ? cam->dump() : std::string("no answer"));
    }
    if (promptShown()) return "a frame's request reached the prompt";

    struct Step {
      const char* script;
      const char* question;
      Reply reply;
      const char* key;
      const char* want;
    } steps[] = {
        {"Notification.requestPermission().then(function (v) { report('n1', v); })",
         "Вестрел просит показывать уведомления", Reply::Allow, "n1", "granted"},
        {"camera('c1')", "Вестрел просит доступ к камере", Reply::Close, "c1", "NotAllowedError"},
        // A closed prompt refused that request only: the next one asks again.
        {"camera('c2')", "Вестрел просит доступ к камере", Reply::Allow, "c2", "live"},
        {"microphone('m1')", "Вестрел просит доступ к микрофону", Reply::Refuse, "m1",
         "NotAllowedError"},
    };
    for (const auto& s : steps) {
      evaluate(s.script);
      auto p = waitForPrompt();
      if (!p) return std::string("no prompt for ") + s.script;
      if (p->Question != s.question) return "the prompt asks «" + p->Question + "»";
      if (p->Buttons != std::vector<std::string>{"Запретить", "Разрешить"}) {
        std::string all;
        for (const auto& b : p->Buttons) all += "«" + b + "» ";
        return "the prompt's buttons are named " + all;
      }
      if (auto problem = DialogProblem(user, p->XID, p->WindowXID); !problem.empty())
        return "the prompt: " + problem;
      Screenshot(std::string("prompt-") + s.key + ".png");
      if (auto bad = answer(user, *p, s.reply)) return bad;
      EXPECT_REPORT(s.key, s.want);
    }
    // Reading the clipboard, from a click.
    const std::string words = scratch / "words.txt";
    std::ofstream(words) << "задача 5";
    // As desktop programs offer text (GTK and Qt offer this type among others): WebKit's
    // clipboard reading takes only types named as MIME types.
    const char* type = "text/plain;charset=utf-8";
    Child owner({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", words});
    if (!owner.Started() || !clipboardOffers(type)) return "xclip never owned the clipboard";
    auto window = user.WaitForWindow(kTitle, Clock::now() + kUIWait);
    if (!window) return "no window";
    evaluate("pastingFrame()");
    EXPECT_REPORT("pasting-frame", true);
    // Another site's frame pastes with a script from a click in it, nothing decided yet:
    // refused, and nobody is asked.
    auto framePaste = [&](const std::string& key) -> std::optional<std::string> {
      user.Click(*window, 470, 120);
      auto got = shell.Wait(key);
      if (!got) return key + (promptShown() ? ": the frame's paste raised a prompt" : ": none");
      if (*got != false) return key + ": the frame's paste went through";
      if (promptShown()) return key + ": the frame's paste raised a prompt";
      if (auto leaked = shell.Seen.Get("frame-pasted")) return "the frame got " + leaked->dump();
      return std::nullopt;
    };
    if (auto bad = framePaste("frame-paste1")) return bad;
    // Our page's read asks, once the frame has been quiet for a moment (a click just after
    // one in the frame is refused, as the frame's timers could be the ones asking).
    int reads = 0;
    std::optional<Prompt> p;
    for (auto deadline = Clock::now() + kUIWait; !p && Clock::now() < deadline;) {
      user.Click(*window, 150, 120);
      p = waitForPrompt(std::chrono::milliseconds(500));
      if (p) break;
      auto got = shell.Wait("read" + std::to_string(++reads));
      if (got != "NotAllowedError") return "a read with no prompt: " + (got ? got->dump() : "");
    }
    if (!p || p->Question != "Вестрел просит читать буфер обмена") {
      return "the clipboard prompt: " + (p ? p->Question : std::string("none"));
    }
    if (auto bad = answer(user, *p, Reply::Allow)) return bad;
    EXPECT_REPORT("read" + std::to_string(++reads), "задача 5");
    // Allowed for our page, still refused to the frame, with no prompt.
    if (auto bad = framePaste("frame-paste2")) return bad;
    // The focus is in the frame's field: our click takes it away, and the frame's handler
    // pastes within that click. Neither that click's read nor the frame gets the text.
    user.Click(*window, 150, 120);
    EXPECT_REPORT("frame-blur1", false);
    EXPECT_REPORT("read" + std::to_string(++reads), "NotAllowedError");
    if (auto leaked = shell.Seen.Get("frame-pasted")) return "the frame got " + leaked->dump();
    if (promptShown()) return "the frame's paste on leaving raised a prompt";
    // Our page reads again once the frame has been quiet for a moment, by readText and by a
    // script's paste alike.
    auto untilRead = [&](const std::string& prefix, int& n, int x, int y,
                         const json& want) -> std::optional<std::string> {
      std::optional<json> got;
      for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
        user.Click(*window, x, y);
        got = shell.Wait(prefix + std::to_string(++n));
        if (!got || *got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      if (got == want) return std::nullopt;
      return prefix + std::to_string(n) + ": " + (got ? got->dump() : std::string("none"));
    };
    int pastes = 0;
    if (auto bad = untilRead("read", reads, 150, 120, "задача 5")) return bad;
    if (auto bad = untilRead("paste", pastes, 150, 300, {{"done", true}, {"text", "задача 5"}}))
      return bad;
    if (promptShown()) return "a kept decision was asked again";
    if (auto leaked = shell.Seen.Get("frame-pasted")) return "the frame got " + leaked->dump();
    // The focus in the frame again, and the frame quiet for longer than its gesture lasts: our
    // page reads on the mouse button's press, and the engine then moves the focus, running
    // the frame's paste within the same input. Neither gets the text (a grant there would be
    // the frame's too).
    if (auto bad = framePaste("frame-paste3")) return bad;
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    user.Click(*window, 150, 395);
    EXPECT_REPORT("down1", "NotAllowedError");
    EXPECT_REPORT("frame-blur2", false);
    if (auto leaked = shell.Seen.Get("frame-pasted")) return "the frame got " + leaked->dump();
    // Text that older X programs (a terminal) offer only under X's names reaches the page too,
    // as in a browser: UTF8_STRING, then STRING (Latin-1 only).
    for (auto [xtype, text] :
         {std::pair{"UTF8_STRING", "ответ: 42"}, std::pair{"STRING", "answer 7"}}) {
      std::ofstream(words, std::ios::trunc) << text;
      Child x({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", xtype, "-i", words});
      if (!x.Started() || !clipboardHolds(xtype, text))
        return std::string("xclip never offered its text as ") + xtype;
      if (auto bad = untilRead("read", reads, 150, 120, text)) return bad;
    }

    // Decided: answered without asking.
    evaluate("camera('c3'); microphone('m2')");
    EXPECT_REPORT("c3", "live");
    EXPECT_REPORT("m2", "NotAllowedError");
    if (promptShown()) return "a kept decision was asked again";

    // The notification reaches the desktop, and its click the page.
    evaluate("notify('click')");
    std::vector<FakeNotifications::Shown> shown;
    for (auto deadline = Clock::now() + kUIWait; shown.empty() && Clock::now() < deadline;) {
      shown = server.All();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (shown.empty()) return "no notification reached the notification server";
    const auto& n = shown.back();
    if (n.Title != "Ответ готов" || n.Body != "Задача 5 решена") {
      return "the server showed «" + n.Title + "» «" + n.Body + "»";
    }
    if (n.App != kTitle && n.DesktopEntry != kAppID) {
      return "the notification names neither the app nor its desktop entry: «" + n.App + "», «" +
             n.DesktopEntry + "»";
    }
    server.Click(n.ID);
    EXPECT_REPORT("click", "clicked");

    // The page's close() withdraws its notification from the desktop. Closed once the
    // server has shown it: GLib forgets a withdrawal that comes before the server's answer.
    size_t before = server.All().size();
    evaluate("window.later = new Notification('Напоминание', {body: 'Через час'})");
    for (auto deadline = Clock::now() + kUIWait;
         server.All().size() == before && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (server.All().size() == before) return "the second notification never showed";
    uint32_t second = server.All().back().ID;
    evaluate("later.close()");
    for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
      auto closed = server.Closed();
      if (std::find(closed.begin(), closed.end(), second) != closed.end()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return "the page's close() left its notification on the desktop";
    return std::nullopt;
  });
  ASSERT_FALSE(first) << *first;
  auto text = [&] {
    std::ifstream in(kept);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto file = json::parse(text(), nullptr, false);
  EXPECT_EQ(file, json({{"notifications", "granted"},
                        {"camera", "granted"},
                        {"microphone", "denied"},
                        {"clipboard-read", "granted"}}))
      << text();

  auto second = runWindow([&](Shell& shell, X11&) -> std::optional<std::string> {
    evaluate(
        "query('q-n', 'notifications'); query('q-c', 'camera'); query('q-m', 'microphone');"
        "report('permission', Notification.permission)");
    EXPECT_REPORT("q-n", "granted");
    EXPECT_REPORT("q-c", "granted");
    EXPECT_REPORT("permission", "granted");
    // WebKit shows a refused device as "prompt" to pages (so a page cannot tell a refusal
    // from a new user); that it was kept shows in being refused without a prompt.
    evaluate("microphone('m3')");
    EXPECT_REPORT("m3", "NotAllowedError");
    if (promptShown()) return "a refusal kept across the restart was asked again";
    if (!activateMenuItem("Сбросить разрешения")) return "no menu item «Сбросить разрешения»";
    evaluate("query('r-c', 'camera'); query('r-m', 'microphone')");
    EXPECT_REPORT("r-c", "prompt");
    EXPECT_REPORT("r-m", "prompt");
    // The page that is open forgets too: it was told "granted" when it started, but its
    // notification now ends at once, never reaching the desktop.
    size_t before = server.All().size();
    evaluate("notify('after-reset')");
    EXPECT_REPORT("after-reset-closed", true);
    if (server.All().size() != before) return "a notification reached the desktop after the reset";
    return std::nullopt;
  });
  ASSERT_FALSE(second) << *second;
  EXPECT_EQ(json::parse(text(), nullptr, false), json::object()) << text();
}

constexpr const char* kPastePage = R"html(<!doctype html><meta charset=utf-8>
<title>Вставка</title>
<textarea id=t autofocus></textarea>
<iframe id=f style="position:absolute;left:0;top:200px;width:400px;height:200px;border:0"
  src="data:text/html,<textarea style='width:100%;height:180px'></textarea><script>
document.querySelector('textarea').addEventListener('focus', function () {
  parent.postMessage({key: 'frame-focus', value: true}, '*');
});
document.querySelector('textarea').addEventListener('paste', function (e) {
  parent.postMessage({key: 'frame-paste', value: {files: e.clipboardData.files.length}}, '*');
});</script>"></iframe>
<script>
function report(key, value) {
  fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})});
}
window.addEventListener('message', function (e) { report(e.data.key, e.data.value); });
var n = 0;
document.getElementById('t').addEventListener('paste', function (e) {
  var key = 'paste' + (++n);
  var files = e.clipboardData ? e.clipboardData.files : [];
  var text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
  if (!files.length) {
    var field = e.target;
    return setTimeout(function () { report(key, {files: 0, text: text, field: field.value}); });
  }
  var f = files[0];
  createImageBitmap(f).then(function (b) {
    report(key, {files: files.length, name: f.name, type: f.type, width: b.width,
                 height: b.height});
  }, function (err) { report(key, {files: files.length, error: String(err)}); });
});
</script>)html";

// The clipboard's owner for as long as it lives, as a screenshot tool is: xclip.
std::unique_ptr<Child> ownClipboard(const std::string& type, const std::string& file) {
  auto c = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file});
  return c->Started() ? std::move(c) : nullptr;
}

// Waits until the clipboard offers the type (xclip has taken it over).
bool clipboardOffers(const std::string& type) {
  for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
    Child probe({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    std::string out = probe.ReadAll(std::chrono::seconds(5));
    if (out.find(type) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until the clipboard gives text under that name: xclip has taken it over. (The window,
// when focused, may take it over again at once and offer the same text under more names:
// that is the shell's doing and what the step shows, so the names offered are not checked.)
bool clipboardHolds(const std::string& type, const std::string& text) {
  for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
    Child probe({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", type});
    if (probe.ReadAll(std::chrono::seconds(5)) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A picture of one colour as a file: PNG, or another format gdk-pixbuf writes ("jpeg").
bool writePicture(const std::string& path, int width, int height, guint32 rgba,
                  const char* format = "png") {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), format, nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// A download that ends while the user is in another window reaches the desktop as a
// notification of the app, with the bar's words; the bar shows them in the window too.
TEST(Downloads, AFinishedDownloadReachesTheDesktopWhileTheWindowIsNotFocused) {
  ScratchDir scratch("download-notice");
  const fs::path downloads = scratch.Path() / "downloads";
  fs::create_directories(downloads);
  fs::create_directories(scratch.Path() / "config");
  std::ofstream(scratch.Path() / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  ::setenv("XDG_CONFIG_HOME", (scratch.Path() / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (scratch.Path() / "state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch.Path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (scratch.Path() / "cache").c_str(), 1);
  g_reload_user_special_dirs_cache();
  FakeNotifications server;
  ASSERT_TRUE(server.Start());

  auto failed = runWindow([&](Shell&, X11& user) -> std::optional<std::string> {
    evaluate(
        "const a = document.createElement('a');"
        "a.href = URL.createObjectURL(new Blob(['5, 5, 4'], {type: 'text/plain'}));"
        "a.download = 'итоги.txt'; document.body.appendChild(a); a.click();");
    auto save = user.WaitForWindow("Сохранить файл", Clock::now() + kUIWait);
    if (!save) return "no save dialog";
    user.Focus(*save);
    user.Press("Return");
    // The user is elsewhere: no window of the app has the keyboard.
    XSetInputFocus(static_cast<Display*>(user.Display()), None, RevertToNone, CurrentTime);
    XSync(static_cast<Display*>(user.Display()), False);
    std::vector<FakeNotifications::Shown> shown;
    for (auto deadline = Clock::now() + kUIWait; shown.empty() && Clock::now() < deadline;) {
      shown = server.All();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (shown.empty()) return "no notification reached the notification server";
    if (shown.back().Body != "Файл «итоги.txt» сохранён")
      return "the notification says «" + shown.back().Title + "» «" + shown.back().Body + "»";
    if (shown.back().Title != kTitle) return "the notification is titled " + shown.back().Title;
    if (ReadFile(downloads / "итоги.txt") != "5, 5, 4") return "the file was not saved";
    return std::nullopt;
  });
  // The X server's own focus again (the pointer's window), for the windows of later tests.
  if (X11 x; x.Connected()) {
    XSetInputFocus(static_cast<Display*>(x.Display()), PointerRoot, RevertToPointerRoot,
                   CurrentTime);
    XSync(static_cast<Display*>(x.Display()), False);
  }
  EXPECT_FALSE(failed) << *failed;
}

TEST(Paste, APictureOnTheClipboardReachesThePageAsOnePNGFile) {
  ScratchDir scratch("paste");
  // A picture of an odd size, so its dimensions show it is the one on the clipboard.
  const std::string picture = scratch / "shot.png";
  ASSERT_TRUE(writePicture(picture, 37, 23, 0x3366ccff));
  // A 4K screen's screenshot, and a drawing of a few bytes that declares 400 megapixels
  // (decoded, 1.6 GB).
  const std::string screenshot = scratch / "screen.png";
  ASSERT_TRUE(writePicture(screenshot, 3840, 2160, 0x205080ff));
  const std::string photo = scratch / "photo.jpg";
  ASSERT_TRUE(writePicture(photo, 53, 29, 0x80a040ff, "jpeg"));
  const std::string bomb = scratch / "bomb.svg";
  std::ofstream(bomb) << "<svg xmlns='http://www.w3.org/2000/svg' width='20000' height='20000'>"
                         "<rect width='100%' height='100%' fill='red'/></svg>";
  const std::string words = scratch / "words.txt";
  std::ofstream(words) << "привет";

  auto failed = runWindow(
      [&](Shell& shell, X11& user) -> std::optional<std::string> {
        auto window = user.WaitForWindow(kTitle, Clock::now() + kUIWait);
        if (!window) return "no window";
        user.Focus(*window);
        user.Click(*window, 60, 60);  // into the text field, below the menu bar

        // Each paste the page saw, in order; the shell learns of a new clipboard owner from
        // the X server a moment after xclip took over, and a paste before that is the
        // engine's own, without the picture.
        int seen = 0;
        auto next = [&](std::chrono::steady_clock::duration within) -> std::optional<json> {
          auto got = shell.Seen.Wait("paste" + std::to_string(seen + 1), Clock::now() + within);
          if (got) ++seen;
          return got;
        };
        json want = {{"files", 1},
                     {"name", "image.png"},
                     {"type", "image/png"},
                     {"width", 37},
                     {"height", 23}};
        // Text stays the engine's own paste, before a picture and after one: the field gets
        // the text once more each time, and no paste event carries a file.
        int pastedTexts = 0;
        auto pasteText = [&]() -> std::optional<std::string> {
          auto text = ownClipboard("UTF8_STRING", words);
          if (!text || !clipboardOffers("UTF8_STRING")) return "xclip never owned the clipboard";
          ++pastedTexts;
          std::string field;
          for (int i = 0; i < pastedTexts; ++i) field += "привет";
          std::optional<json> got;
          for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
            user.Press("v", {"Control_L"});
            got = next(kUIWait);
            if (!got || (*got)["files"] != 0) break;
            if ((*got)["field"] == field) return std::nullopt;
          }
          return "text paste: " + (got ? got->dump() : std::string("nothing"));
        };
        if (auto bad = pasteText()) return bad;
        std::optional<json> got;
        auto owner = ownClipboard("image/png", picture);
        if (!owner || !clipboardOffers("image/png")) return "xclip never owned the clipboard";
        struct Keys {
          std::vector<const char*> mods;
          const char* keysym;
        } pictureKeys[] = {{{"Control_L"}, "v"}, {{"Shift_L"}, "Insert"}};
        for (const auto& k : pictureKeys) {
          got.reset();
          for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
            user.Press(k.keysym, k.mods);
            got = next(kUIWait);
            if (!got || (*got)["files"] != 0) break;
          }
          if (!got) return std::string("no paste event for ") + k.keysym;
          if (*got != want) return std::string(k.keysym) + ": " + got->dump();
          // The engine's own empty paste was replaced, not followed by another.
          if (auto extra = shell.Seen.Wait("paste" + std::to_string(seen + 1),
                                           Clock::now() + std::chrono::milliseconds(500))) {
            return std::string(k.keysym) + " pasted twice: " + extra->dump();
          }
        }
        // And from the context menu, opened from the keyboard.
        user.Press("F10", {"Shift_L"});
        if (WaitForUI<bool>([] { return activateContextItem("Вставить"); }, true) != true)
          return "no «Вставить» in the context menu";
        got = next(kUIWait);
        if (got != want) return "context menu: " + (got ? got->dump() : std::string("nothing"));
        // Another origin's frame never gets the picture: the engine gives it no paste event
        // for a picture, or one without it. A text paste after it shows which came first.
        user.Click(*window, 60, 320);
        if (!shell.Wait("frame-focus")) return "the frame's field never took the focus";
        user.Press("v", {"Control_L"});
        auto text = ownClipboard("UTF8_STRING", words);
        if (!text || !clipboardOffers("UTF8_STRING")) return "xclip never owned the clipboard";
        user.Press("v", {"Control_L"});
        auto framed = shell.Wait("frame-paste");
        if (framed != json{{"files", 0}})
          return "a foreign frame's paste: " + (framed ? framed->dump() : std::string("nothing"));
        user.Click(*window, 60, 60);
        if (auto bad = pasteText()) return "after the frame, " + *bad;

        // The screenshot pastes; the shell reads a picture only now that the user pastes.
        auto shot = ownClipboard("image/png", screenshot);
        if (!shot || !clipboardOffers("image/png")) return "xclip never owned the clipboard";
        got.reset();
        for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
          user.Press("v", {"Control_L"});
          got = next(kUIWait);
          if (!got || (*got)["files"] != 0) break;
        }
        json wantShot = {{"files", 1},
                         {"name", "image.png"},
                         {"type", "image/png"},
                         {"width", 3840},
                         {"height", 2160}};
        if (got != wantShot)
          return "the screenshot: " + (got ? got->dump() : std::string("nothing"));
        // A photo (JPEG only) reaches the page as a PNG made from it.
        auto jpeg = ownClipboard("image/jpeg", photo);
        if (!jpeg || !clipboardOffers("image/jpeg")) return "xclip never owned the clipboard";
        got.reset();
        for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
          user.Press("v", {"Control_L"});
          got = next(kUIWait);
          if (!got || (*got)["files"] != 0) break;
        }
        json wantPhoto = {{"files", 1},
                          {"name", "image.png"},
                          {"type", "image/png"},
                          {"width", 53},
                          {"height", 29}};
        if (got != wantPhoto) return "the photo: " + (got ? got->dump() : std::string("nothing"));

        // The drawing costs nothing while it only lies on the clipboard, nor when pasted: the
        // page's paste carries no file, the diagnostics say why, and the window goes on.
        const long before = PeakResidentKiB(::getpid());
        auto drawing = ownClipboard("image/svg+xml", bomb);
        if (!drawing || !clipboardOffers("image/svg+xml")) return "xclip never owned the clipboard";
        long unpasted = 0;
        got.reset();
        for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
          unpasted = PeakResidentKiB(::getpid());
          user.Press("v", {"Control_L"});
          got = next(kUIWait);
          if (!got || shell.Seen.Get("notice")) break;
        }
        auto notice = shell.Seen.Get("notice");
        if (!notice || notice->get<std::string>().find("20000x20000") == std::string::npos)
          return "no line for the diagnostic log: " + (notice ? notice->dump() : std::string());
        if (!got || (*got)["files"] != 0 || (*got)["text"] != "")
          return "the drawing's paste: " + (got ? got->dump() : std::string("nothing"));
        const long pasted = PeakResidentKiB(::getpid());
        constexpr long kFlatKiB = 100 * 1024;
        if (unpasted - before > kFlatKiB || pasted - before > kFlatKiB) {
          return "the drawing took memory: peak " + std::to_string(before) + " KiB, then " +
                 std::to_string(unpasted) + " KiB before the paste, " + std::to_string(pasted) +
                 " KiB after it";
        }
        if (auto bad = pasteText()) return "after the drawing, " + *bad;
        return std::nullopt;
      },
      kPastePage);
  ASSERT_FALSE(failed) << *failed;
}

// The page's own drag (from the box at its top left) names a local file: the one the file
// manager drags, given in the page's address.
constexpr const char* kDropPage = R"html(<!doctype html><meta charset=utf-8>
<title>Перетаскивание</title>
<style>html,body{margin:0;height:100%}</style>
<div id=own draggable=true style="width:120px;height:60px;background:#cde">тащи</div>
<script>
function report(key, value) {
  fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})});
}
document.getElementById('own').addEventListener('dragstart', function (e) {
  e.dataTransfer.setData('text/uri-list', decodeURIComponent(location.hash.slice(1)));
  e.dataTransfer.setData('text/plain', 'перетащено');
});
document.addEventListener('dragover', function (e) { e.preventDefault(); });
document.addEventListener('click', function () { report('clicked', true); });
var drops = 0;
document.addEventListener('drop', function (e) {
  e.preventDefault();
  var key = 'drop' + (++drops);
  var files = e.dataTransfer.files;
  if (!files.length) return report(key, {files: 0, uris: e.dataTransfer.getData('text/uri-list')});
  var f = files[0];
  createImageBitmap(f).then(function (b) {
    report(key, {files: files.length, uris: e.dataTransfer.getData('text/uri-list'),
                 name: f.name, type: f.type, width: b.width, height: b.height});
  }, function (err) { report(key, {files: files.length, name: f.name, error: String(err)}); });
});
</script>)html";

// A picture dragged from the file manager and dropped on the page reaches its drop handler
// as the file; a drag the page starts itself with the same address, and files past 64 MB
// together, give it none.
TEST(Drop, FilesDraggedFromAnotherProgramReachThePageAndItsOwnDragGetsNone) {
  ScratchDir scratch("drop");
  const std::string picture = scratch / "задача.png";
  ASSERT_TRUE(writePicture(picture, 41, 19, 0xcc6633ff));
  std::unique_ptr<gchar, decltype(&g_free)> uri(
      g_filename_to_uri(picture.c_str(), nullptr, nullptr), &g_free);
  // With the picture, one byte past what a drop may carry.
  const std::string rest = scratch / "rest.bin";
  std::ofstream(rest) << std::string((64 << 20) - fs::file_size(picture) + 1, 'x');
  std::unique_ptr<gchar, decltype(&g_free)> restURI(
      g_filename_to_uri(rest.c_str(), nullptr, nullptr), &g_free);
  auto failed = runWindow(
      [&](Shell& shell, X11& user) -> std::optional<std::string> {
        auto window = user.WaitForWindow(kTitle, Clock::now() + kUIWait);
        if (!window) return "no window";
        // The page's own drag of the file's address gives it no file (and the engine, which
        // takes a list of file addresses for files, leaves the page's texts out of it).
        auto [width, height] = user.Size(*window);
        evaluate("location.hash = " + json(uri.get()).dump());
        auto [ownX, ownY] = user.OnScreen(*window, 40, 60);
        auto [toX, toY] = user.OnScreen(*window, width / 2, height / 2);
        user.Drag(ownX, ownY, toX, toY);
        auto own = shell.Wait("drop1");
        if (own != json{{"files", 0}, {"uris", ""}})
          return "the page's own drag: " + (own ? own->dump() : std::string("nothing"));
        // The file manager, as it is: another program.
        auto fromFiles = [&](std::vector<std::string> uris,
                             const std::string& key) -> std::optional<json> {
          uris.insert(uris.begin(), VESTREL_E2E_DRAG_SOURCE);
          Child source(uris, {}, scratch / (key + ".out"));
          auto files = user.WaitForWindow("Файлы", Clock::now() + kUIWait);
          if (!files) return json("no file manager window");
          auto [fromX, fromY] = user.OnScreen(*files, 60, 60);
          user.Drag(fromX, fromY, toX, toY);
          return shell.Wait(key);
        };
        auto got = fromFiles({uri.get()}, "drop2");
        // Named as on the disk, but where it lies there stays unsaid.
        json want = {{"files", 1},          {"uris", ""},  {"name", "задача.png"},
                     {"type", "image/png"}, {"width", 41}, {"height", 19}};
        if (got != want) return "drop: " + (got ? got->dump() : std::string("nothing"));
        // Files past 64 MB together: the engine's drop, without files.
        got = fromFiles({uri.get(), restURI.get()}, "drop3");
        if (got != json{{"files", 0}, {"uris", ""}})
          return "a drop past the limit: " + (got ? got->dump() : std::string("nothing"));
        // The window takes clicks again once the drop is over.
        user.ClickCentre(*window);
        if (!shell.Wait("clicked")) return "a click after the drop never reached the page";
        return std::nullopt;
      },
      kDropPage);
  ASSERT_FALSE(failed) << *failed;
}

// Every way a page gives a media element an address of ours.
constexpr const char* kMediaPage = R"html(<!doctype html><meta charset=utf-8>
<title>Видео</title>
<video id="markup" autoplay muted src="/vp9-vorbis.webm"></video>
<video id="source" autoplay muted><source src="/h264-aac.mp4" type="video/mp4"></video>
<video id="waits" preload="none" muted src="/later.webm"></video>
<script>
function report(key, value) {
  fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})});
}
function watch(key, v) {
  v.onended = function () { report(key, 'ended'); };
  v.onerror = function () { report(key, 'error ' + (v.error ? v.error.code : '?')); };
  return v;
}
watch('markup', document.getElementById('markup'));
watch('source', document.getElementById('source'));
var script = watch('script', document.createElement('video'));
script.muted = true;
script.autoplay = true;
script.src = '/vp8-opus.webm';
report('script-src', script.src === new URL('/vp8-opus.webm', location.href).href);
document.body.appendChild(script);
var audio = watch('audio', new Audio('/opus.webm'));
audio.muted = true;
audio.play();
var missing = document.createElement('video');
missing.onerror = function () {
  report('missing', 'error ' + (missing.error ? missing.error.code : '?'));
  // Once: the address the failed element is left with is not fetched again and again.
  setTimeout(function () {
    report('missing-fetched',
           performance.getEntriesByName(new URL('/missing.webm', location.href).href).length);
  }, 500);
};
missing.src = '/missing.webm';
document.body.appendChild(missing);
var waits = watch('waits', document.getElementById('waits'));
setTimeout(function () {
  report('waits-fetched-before-play',
         performance.getEntriesByName(new URL('/later.webm', location.href).href).length);
  waits.play();
}, 1000);
</script>)html";

// Short clips of the formats the service embeds, made here with GStreamer's encoders, play
// to their end in the window, however the page names them; a missing one fails as in a
// browser, and one marked preload="none" is fetched only once played.
TEST(Media, WebMAndMP4ClipsPlayToTheirEnd) {
  ScratchDir scratch("media");
  const std::string video =
      "videotestsrc num-buffers=15 ! video/x-raw,width=64,height=48,framerate=15/1 ! "
      "videoconvert";
  const std::string audio = "audiotestsrc num-buffers=10 ! audioconvert ! audioresample";
  struct Clip {
    const char* name;
    const char* type;
    std::string encode;
  } clips[] = {
      {"vp8-opus.webm", "video/webm",
       video + " ! vp8enc ! mux. " + audio + " ! opusenc ! mux. webmmux name=mux"},
      {"vp9-vorbis.webm", "video/webm",
       video + " ! vp9enc ! mux. " + audio + " ! vorbisenc ! mux. webmmux name=mux"},
      {"h264-aac.mp4", "video/mp4",
       video + " ! openh264enc ! h264parse ! mux. " + audio +
           " ! avenc_aac ! aacparse ! mux. mp4mux name=mux faststart=true"},
      {"opus.webm", "audio/webm", audio + " ! opusenc ! webmmux"},
  };
  // The test machine has no sound card: the page's audio goes to GStreamer's stand-in sink,
  // which keeps time as a real one does.
  ::setenv("GST_PLUGIN_FEATURE_RANK", "fakeaudiosink:MAX", 1);
  std::map<std::string, std::pair<std::string, std::string>> files;
  for (const auto& c : clips) {
    std::string path = scratch / c.name;
    std::string command = "gst-launch-1.0 -q " + c.encode + " ! filesink location=" + path;
    Child encoder({"/bin/sh", "-c", command});
    ASSERT_EQ(Child::Code(encoder.WaitExit(Clock::now() + kUIWait)), 0) << command;
    std::ifstream in(path, std::ios::binary);
    files["/" + std::string(c.name)] = {c.type,
                                        std::string(std::istreambuf_iterator<char>(in), {})};
  }
  files["/later.webm"] = files["/vp8-opus.webm"];
  auto failed = runWindow(
      [&](Shell& shell, X11&) -> std::optional<std::string> {
        const std::pair<const char*, json> want[] = {
            {"script-src", true},
            {"script", "ended"},
            {"markup", "ended"},
            {"source", "ended"},
            {"audio", "ended"},
            {"missing", "error 4"},
            {"waits-fetched-before-play", 0},
            {"waits", "ended"},
        };
        std::string bad;
        for (const auto& [key, value] : want) {
          auto got = shell.Wait(key);
          if (got != value) bad += std::string(key) + ": " + (got ? got->dump() : "nothing") + "; ";
        }
        if (!bad.empty()) return bad;
        return std::nullopt;
      },
      kMediaPage, std::move(files));
  ASSERT_FALSE(failed) << *failed;
}

constexpr const char* kFullscreenPage = R"html(<!doctype html><meta charset=utf-8>
<title>Видео</title>
<style>body{margin:0} button{position:fixed;inset:0;width:100%;height:100%}</style>
<button id="go">На весь экран</button><video id="v" muted loop autoplay src="/clip.webm"></video>
<script>
function report(key, value) {
  fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})});
}
var changes = 0;
document.addEventListener('fullscreenchange', function () {
  report('fullscreen' + (++changes), document.fullscreenElement ? document.fullscreenElement.id : null);
});
document.getElementById('go').onclick = function () {
  document.getElementById('v').requestFullscreen().catch(function (e) { report('refused', String(e)); });
};
</script>)html";

bool menuBarShown() {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_MENU_BAR(w)) return gtk_widget_get_visible(w);
  }
  return false;
}

// A video the user puts on the whole screen has it to itself, and Esc brings the window
// back as it was.
TEST(Media, AVideoFillsTheScreenUntilEsc) {
  ScratchDir scratch("fullscreen");
  std::string path = scratch / "clip.webm";
  Child encoder({"/bin/sh", "-c",
                 "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48 ! "
                 "videoconvert ! vp8enc ! webmmux ! filesink location=" +
                     path});
  ASSERT_EQ(Child::Code(encoder.WaitExit(Clock::now() + kUIWait)), 0);
  std::map<std::string, std::pair<std::string, std::string>> files;
  files["/clip.webm"] = {"video/webm", ReadFile(path)};
  auto failed = runWindow(
      [&](Shell& shell, X11& user) -> std::optional<std::string> {
        auto window = user.WaitForWindow(kTitle, Clock::now() + kUIWait);
        if (!window) return "no window";
        user.ClickCentre(*window);
        auto on = shell.Wait("fullscreen1");
        if (on != "v") {
          return "the video did not fill the screen: " + (on ? on->dump() : "nothing") +
                 "; refused: " + shell.Seen.Get("refused").value_or("no").dump();
        }
        if (WaitForUI<bool>(menuBarShown, false) != false) return "the menu bar stayed";
        user.Focus(*window);
        user.Key("Escape");
        auto off = shell.Wait("fullscreen2");
        if (off != json())
          return "Esc did not leave the fullscreen: " + (off ? off->dump() : "nothing");
        if (WaitForUI<bool>(menuBarShown, true) != true) return "the menu bar did not come back";
        return std::nullopt;
      },
      kFullscreenPage, std::move(files));
  ASSERT_FALSE(failed) << *failed;
}

}  // namespace
}  // namespace vestrel::e2e
