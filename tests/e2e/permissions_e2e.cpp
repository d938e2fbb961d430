// What a page asks of the window, in a real window on a private session bus: the prompt
// (allowed, refused, closed), what is kept across a restart and forgotten by «Сбросить
// разрешения», frames refused without a prompt, the mock camera after «Разрешить», the
// clipboard read only on the user's word and never by another site's frame, pictures
// pasted and files dropped, media, and a notification reaching a fake desktop notification
// server, whose click reaches the page; a finished download reaching it while the window is
// not focused. Each behaviour in a window of its own; a behaviour that needs a decision
// made earlier starts from it kept, as the prompt's test leaves it.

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
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.h"
#include "platform/shell/clipboard_gate.h"
#include "platform/shell/shell.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/gtk_ui.h"
#include "tests/support/journal.h"
#include "tests/support/ports.h"
#include "tests/support/proc.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"
#include "tests/support/window_test.h"
#include "tests/support/x11.h"

#include <gdk/gdkx.h>

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
// The driver finds the window on the X display by this title, and a notification passes the test
// when it names the app by it.
constexpr const char* kTitle = "Вестрел";
// Two checks rest on this ID: it is the directory under XDG_STATE_HOME where permissions.json is
// looked for, and the desktop entry accepted as the sender of a notification.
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
// One after another, so that the test hears them in the page's order: a report that came
// shows that none made before it is still on its way.
var reported = Promise.resolve();
function report(key, value) {
  reported = reported.then(function () {
    return fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})})
        .catch(function () {});
  });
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
  // One Notify call as it came in. DesktopEntry stays empty when the caller sent no such hint; ID
  // is the number the caller was answered with, so it is what Click must be given.
  struct Shown {
    std::string App, Title, Body, DesktopEntry;
    uint32_t ID = 0;
  };

  ~FakeNotifications() {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    // The connection is null when Start failed before it could connect, so closing and releasing
    // are both guarded.
    if (bus_) g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    if (bus_) g_object_unref(bus_);
  }

  // Call it before the window runs, so that the name is taken when the page first notifies. GDBus
  // delivers the method calls in the main context of the thread that registers the object, so they
  // are answered while a loop turns there. A D-Bus error is also recorded as a test failure by
  // fail().
  bool Start() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return fail(error);
    // g_bus_get_sync would hand out the connection shared by the whole process; connecting to the
    // address by hand gives a separate one. The message bus flag makes GDBus introduce itself to
    // the bus, without which it would have no bus name and could not ask for another.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Freed before the result is looked at, so that the failing path releases the address too.
    g_free(address);
    if (!bus_) return fail(error);
    // GDBus checks incoming calls against this description and rejects unknown methods and wrong
    // argument types before call() runs. The signatures here and the format strings in call() must
    // therefore change together: Notify takes (susssasa{sv}i) and answers (u).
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
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can go at once, whether or not the registration succeeded.
    g_dbus_node_info_unref(info);
    if (!id) return fail(error);
    // The name is asked for after the object is registered, so a client that sees the name owned
    // finds the object behind it. The wait for the bus's answer is limited to five seconds.
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) return fail(error);
    guint32 got = 0;
    g_variant_get(r, "(u)", &got);
    g_variant_unref(r);
    // With any other answer the shell's notifications could go to another server on the same bus,
    // and the tests would wait here for nothing.
    return got == 1;  // the primary owner
  }

  // Returns a copy made under the lock, so the driver thread can go through it while further calls
  // are being recorded. An element taken from it does not change later; ask again to see new ones.
  std::vector<Shown> All() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  // The ids the page's side asked to withdraw, in the order they came, copied under the lock like
  // the shown ones. An id is listed even if nothing was shown under it.
  std::vector<uint32_t> Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // A click on the notification, as the server reports it.
  void Click(uint32_t id) {
    // No destination is given, so the signal goes to every subscriber on the bus and the client
    // picks out its own id. "default" is the action key the notification protocol uses for a click
    // on the notification itself.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    // Emitting just queues the message; the flush holds the driver until it has been written out.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // Takes ownership of the error and frees it. It returns false so that a step of Start can record
  // the reason and leave in one statement; a null error is reported as "?".
  static bool fail(GError* error) {
    ADD_FAILURE() << "fake notification server: " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return false;
  }

  // Runs in the main context of the thread that called Start, while the driver thread calls All,
  // Closed and Click; hence the mutex around the lists. Each branch has to answer its invocation,
  // or the caller would hang until its own timeout.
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
      // The "&s" strings point into params and must not be freed, which is why Shown copies them.
      // The "@" values are new references and are released below.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &title, &body,
                    &actions, &hints, &timeout);
      Shown s{app, title, body, "", 0};
      const char* entry = nullptr;
      // The entry points into the hints, so it has to be copied before they are released.
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) s.DesktopEntry = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      std::lock_guard lock(self->mu_);
      // A replacing call keeps the id it names; otherwise the next number is given. Two fresh
      // notifications get 1 and 2, and one that replaces 1 is answered 1 again but still adds an
      // entry to the list. Counting starts at 1 because zero in a call means that nothing is
      // replaced.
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
      // A null value stands for the empty answer of a method without output arguments; the caller
      // still needs it to know the call is over.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetCapabilities") {
      // A client may ask for these before it decides what to send, so "actions" has to be listed
      // for it to count on clicks being reported.
      const char* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      // Calls outside the registered interface never get here, so what remains is
      // GetServerInformation, with its four strings: name, vendor, version and protocol version.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    }
  }

  GDBusConnection* bus_ = nullptr;  // its own, so the server's name goes with it
  guint object_ = 0;
  std::mutex mu_;
  std::vector<Shown> shown_;
  std::vector<uint32_t> closed_;
  // The last id given out, so it is raised before use.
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

// Touches GTK widgets, so it has to run on the UI thread; the driver reaches it through OnUI. A
// hidden dialog does not count, so one that has been answered but not yet destroyed is no longer a
// prompt.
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
  std::optional<Prompt> p;
  WaitUntil(
      Clock::now() + within,
      [&] {
        p = OnUI<Prompt>(readPrompt);
        return p && !p->Question.empty() && p->XID;
      },
      30ms);
  if (p && !p->Question.empty() && p->XID) return p;
  return std::nullopt;
}

// Tells about this moment only, and counts a UI thread that gave no answer as no prompt. To prove
// that nobody was asked, first wait for the page's own answer to the request, as the tests do.
bool promptShown() {
  return OnUI<bool>([] { return promptDialog() != nullptr; }).value_or(false);
}

// Starts the script and does not wait for its result, which is ignored along with any error in it.
// Whatever the test needs to know must come back through report(). Without a web view nothing
// happens.
void evaluate(const std::string& script) {
  OnUI<bool>([script] {
    if (WebKitWebView* v = TheWebView()) {
      webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    return true;
  });
}

// Finds the item by its exact label in the submenus and activates it without opening the menu on
// the screen. It goes to the UI thread by itself, so call it from the driver. False means there is
// no such item or the UI gave no answer.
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
  // Unlike activateMenuItem this does not switch threads: it has to be called on the UI thread
  // already, for instance from WaitForUI. It returns true only after activating, so a wait that
  // repeats it until true activates the item once.
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_MENU(w) || !gtk_widget_get_mapped(w)) continue;
    GtkWidget* from = gtk_menu_get_attach_widget(GTK_MENU(w));
    // A menu attached to a menu item is a submenu, such as those of the menu bar, and not the
    // context menu itself.
    if (from && GTK_IS_MENU_ITEM(from)) continue;
    std::vector<GtkWidget*> inner;
    WidgetsOf(w, inner);
    for (GtkWidget* i : inner) {
      const char* l = GTK_IS_MENU_ITEM(i) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i)) : nullptr;
      if (l && label == l) {
        gtk_menu_item_activate(GTK_MENU_ITEM(i));
        // Activating an item from code does not close its menu, which would go on holding the
        // keyboard and pointer.
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(w));
        return true;
      }
    }
  }
  return false;
}

// The clipboard's owner for as long as it lives, as a screenshot tool is: xclip.
std::unique_ptr<Child> ownClipboard(const std::string& type, const std::string& file) {
  auto c = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file});
  // A started process does not yet own the clipboard, so callers must also wait with
  // clipboardOffers, and must keep the returned pointer for as long as the content is needed.
  return c->Started() ? std::move(c) : nullptr;
}

// Waits until the clipboard offers the type (xclip has taken it over).
bool clipboardOffers(const std::string& type) {
  return Eventually(
      [&] {
        Child probe({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
        return probe.ReadAll(5s).find(type) != std::string::npos;
      },
      kUIWait);
}

// Waits until the clipboard gives text under that name: xclip has taken it over. (The window,
// when focused, may take it over again at once and offer the same text under more names:
// that is the shell's doing and what the step shows, so the names offered are not checked.)
bool clipboardHolds(const std::string& type, const std::string& text) {
  return Eventually(
      [&] {
        Child probe({"/usr/bin/xclip", "-o", "-selection", "clipboard", "-t", type});
        return probe.ReadAll(5s) == text;
      },
      kUIWait);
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
  if (WaitUntil(
          Clock::now() + kUIWait, [] { return !promptShown(); }, 30ms))
    return std::nullopt;
  return "the prompt stayed after the answer";
}

// Files served besides the page: path -> {type, bytes}.
using Served = std::map<std::string, std::pair<std::string, std::string>>;

// The folders of the user's settings for the whole process (GLib reads them once): the kept
// decisions, what pages store, and the Downloads folder the settings name.
struct UserDirs {
  UserDirs() {
    char pattern[] = "/tmp/vestrel-permissions-XXXXXX";
    Root = ::mkdtemp(pattern);
    Downloads = Root / "downloads";
    fs::create_directories(Root / "config");
    std::ofstream(Root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << Downloads.string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (Root / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (Root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (Root / "cache").c_str(), 1);
    Kept = Root / "state" / kAppID / "permissions.json";
  }
  ~UserDirs() {
    std::error_code ec;
    fs::remove_all(Root, ec);
  }
  fs::path Root, Downloads, Kept;
};
const UserDirs& userDirs() {
  static const UserDirs dirs;
  return dirs;
}

// What the prompts' test leaves kept; where a test starts from decisions, it starts from
// these (or a part of them).
const json kKeptAfterPrompts = {
    {"notifications", "granted"}, {"camera", "granted"}, {"microphone", "denied"}};

// The window of these tests, on the page given (kPage unless the test says), with the files
// given; nothing decided unless the test keeps a decision before it starts.
class PageAsks : public WindowTest {
 protected:
  void SetUp() override {
    const auto& dirs = userDirs();
    std::error_code ec;
    fs::remove(dirs.Kept, ec);
    Window().Title = kTitle;
    Window().AppID = kAppID;
    Window().MockCaptureDevices = true;
    Window().OriginPort = UnusedPort();
    Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) {
      if (r.Target.Path == "/report") {
        Reports().PutReport(r.Body ? http::ReadAll(*r.Body).value_or("") : "");
        w.WriteHeader(204);
        return;
      }
      if (auto f = served.find(r.Target.Path); f != served.end()) {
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
    Window().Log = [this](std::string_view what) {
      if (what.find("pasted") != std::string_view::npos) Reports().Put("notice", std::string(what));
    };
  }

  // Decisions kept as an earlier run left them.
  static void Keep(const json& decisions) {
    fs::create_directories(userDirs().Kept.parent_path());
    ASSERT_TRUE(WriteFile(userDirs().Kept, decisions.dump()));
  }
  static json Kept() { return json::parse(ReadFile(userDirs().Kept), nullptr, false); }

  using Steps = std::function<std::optional<std::string>(X11&, unsigned long window)>;
  // Plays the user once the window has shown its page.
  void Play(const Steps& steps) {
    DriveSteps([&](shell::Context) -> std::optional<std::string> {
      X11 user;
      if (!user.Connected()) return "no X display";
      auto window = user.WaitForWindow(kTitle, Clock::now() + kUIWait);
      if (!window) return "the window never appeared";
      if (WaitForUI<bool>(
              [] {
                WebKitWebView* v = TheWebView();
                return v && !webkit_web_view_is_loading(v);
              },
              true) != true)
        return "the page never loaded";
      return steps(user, *window);
    });
  }

  // The page's report of key, waited for.
  std::optional<json> Wait(const std::string& key) {
    return Reports().Wait(key, Clock::now() + kUIWait);
  }

  const char* page = kPage;
  Served served;
};

#define EXPECT_REPORT(key, want)                                                    \
  do {                                                                              \
    auto got_ = Wait(key);                                                          \
    if (!got_) return std::string("the page never reported ") + key;                \
    if (*got_ != json(want))                                                        \
      return std::string(key) + ": " + got_->dump() + ", not " + json(want).dump(); \
  } while (0)

// With the fake notification server of the desktop on the bus.
class Permissions : public PageAsks {
 protected:
  void SetUp() override {
    PageAsks::SetUp();
    ASSERT_TRUE(server.Start());
  }
  FakeNotifications server;
};

// What the server was asked to show, once it was asked more than before.
std::vector<FakeNotifications::Shown> shownAfter(FakeNotifications& server, size_t before) {
  std::vector<FakeNotifications::Shown> shown;
  WaitUntil(
      Clock::now() + kUIWait,
      [&] {
        shown = server.All();
        return shown.size() > before;
      },
      30ms);
  return shown;
}

// Frames ask first, while nothing is decided: refused, and nobody is asked.
TEST_F(Permissions, AFramesRequestsAreRefusedWithoutAPrompt) {
  Play([&](X11&, unsigned long) -> std::optional<std::string> {
    evaluate("frame(\"data:text/html,\" + encodeURIComponent(frameAsks))");
    EXPECT_REPORT("frame-notifications", "denied");
    // A frame without a secure context has no devices to ask for at all.
    if (auto cam = Wait("frame-camera"); !cam || *cam == "live") {
      return "a frame's camera request: " + (cam ? cam->dump() : std::string("no answer"));
    }
    if (promptShown()) return "a frame's request reached the prompt";
    return std::nullopt;
  });
}

// Each request asks with the window's own prompt; a closed prompt refused that request
// only; what was decided is answered without asking, and kept.
TEST_F(Permissions, ThePromptAsksAndWhatWasDecidedIsAnsweredWithoutAsking) {
  Play([&](X11& user, unsigned long) -> std::optional<std::string> {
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
    // Decided: answered without asking.
    evaluate("camera('c3'); microphone('m2')");
    EXPECT_REPORT("c3", "live");
    EXPECT_REPORT("m2", "NotAllowedError");
    if (promptShown()) return "a kept decision was asked again";
    return std::nullopt;
  });
  EXPECT_EQ(Kept(), kKeptAfterPrompts) << ReadFile(userDirs().Kept);
}

TEST_F(Permissions, DecisionsKeptFromTheLastRunHoldUntilTheyAreReset) {
  Keep(kKeptAfterPrompts);
  Play([&](X11&, unsigned long) -> std::optional<std::string> {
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
  EXPECT_EQ(Kept(), json::object()) << ReadFile(userDirs().Kept);
}

TEST_F(Permissions, APagesNotificationReachesTheDesktopAndItsClickThePage) {
  Keep({{"notifications", "granted"}});
  Play([&](X11&, unsigned long) -> std::optional<std::string> {
    evaluate("notify('click')");
    auto shown = shownAfter(server, 0);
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
    return std::nullopt;
  });
}

// Closed once the server has shown it: GLib forgets a withdrawal that comes before the
// server's answer.
TEST_F(Permissions, ThePagesCloseWithdrawsItsNotificationFromTheDesktop) {
  Keep({{"notifications", "granted"}});
  Play([&](X11&, unsigned long) -> std::optional<std::string> {
    evaluate("window.later = new Notification('Напоминание', {body: 'Через час'})");
    auto shown = shownAfter(server, 0);
    if (shown.empty()) return "the notification never showed";
    uint32_t id = shown.back().ID;
    evaluate("later.close()");
    if (!WaitUntil(
            Clock::now() + kUIWait,
            [&] {
              auto closed = server.Closed();
              return std::find(closed.begin(), closed.end(), id) != closed.end();
            },
            30ms))
      return "the page's close() left its notification on the desktop";
    return std::nullopt;
  });
}

// Reading the clipboard, from a click; a frame of another site in the page beside our button
// (pastingFrame) that pastes from clicks in it and when the focus leaves it.
class Clipboard : public PageAsks {
 protected:
  // The clipboard holds text as desktop programs offer it (GTK and Qt offer this type among
  // others): WebKit's clipboard reading takes only types named as MIME types.
  std::optional<std::string> OfferText(const std::string& text,
                                       const std::string& type = "text/plain;charset=utf-8") {
    std::ofstream(scratch / "words.txt", std::ios::trunc) << text;
    owner = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/xclip", "-quiet",
                                                             "-selection", "clipboard", "-t", type,
                                                             "-i", scratch / "words.txt"});
    if (!owner->Started() || !clipboardHolds(type, text))
      return "xclip never offered its text as " + type;
    return std::nullopt;
  }
  // A click in the frame: its paste refused, nobody asked, nothing given to it.
  std::optional<std::string> FramePaste(X11& user, unsigned long window, const std::string& key) {
    user.Click(window, 470, 120);
    auto got = Wait(key);
    if (!got) return key + (promptShown() ? ": the frame's paste raised a prompt" : ": none");
    if (*got != false) return key + ": the frame's paste went through";
    if (promptShown()) return key + ": the frame's paste raised a prompt";
    return Leaked();
  }
  std::optional<std::string> Leaked() {
    if (auto leaked = Reports().Get("frame-pasted")) return "the frame got " + leaked->dump();
    return std::nullopt;
  }
  // Clicks at (x, y) until the page's report prefix + n is want: our page reads once the
  // frame has been quiet for a moment (a click just after one in the frame is refused, as the
  // frame's timers could be the ones asking). The moment is the shell's own; nothing tells
  // when it is over, so the clicks come a little apart.
  std::optional<std::string> UntilRead(X11& user, unsigned long window, const std::string& prefix,
                                       int& n, int x, int y, const json& want) {
    std::optional<json> got;
    for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
      user.Click(window, x, y);
      got = Wait(prefix + std::to_string(++n));
      if (!got || *got == want) break;
      std::this_thread::sleep_for(300ms);
    }
    if (got == want) return std::nullopt;
    return prefix + std::to_string(n) + ": " + (got ? got->dump() : std::string("none"));
  }
  // Puts the frame beside our button.
  std::optional<std::string> AddFrame() {
    evaluate("pastingFrame()");
    EXPECT_REPORT("pasting-frame", true);
    return std::nullopt;
  }

  ScratchDir scratch{"clipboard"};
  std::unique_ptr<Child> owner;
};

TEST_F(Clipboard, OurPageReadsOnceTheUserAllowsItAndAnotherSitesFrameNever) {
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    if (auto bad = OfferText("задача 5")) return bad;
    if (auto bad = AddFrame()) return bad;
    // The frame pastes with a script from a click in it, nothing decided yet: refused, and
    // nobody is asked.
    if (auto bad = FramePaste(user, window, "frame-paste1")) return bad;
    // Our page's read asks, once the frame has been quiet for a moment.
    int reads = 0;
    std::optional<Prompt> p;
    for (auto deadline = Clock::now() + kUIWait; !p && Clock::now() < deadline;) {
      user.Click(window, 150, 120);
      p = waitForPrompt(500ms);
      if (p) break;
      auto got = Wait("read" + std::to_string(++reads));
      if (got != "NotAllowedError") return "a read with no prompt: " + (got ? got->dump() : "");
    }
    if (!p || p->Question != "Вестрел просит читать буфер обмена") {
      return "the clipboard prompt: " + (p ? p->Question : std::string("none"));
    }
    if (auto bad = answer(user, *p, Reply::Allow)) return bad;
    EXPECT_REPORT("read" + std::to_string(++reads), "задача 5");
    // Allowed for our page, still refused to the frame, with no prompt.
    if (auto bad = FramePaste(user, window, "frame-paste2")) return bad;
    return std::nullopt;
  });
  EXPECT_EQ(Kept(), json({{"clipboard-read", "granted"}})) << ReadFile(userDirs().Kept);
}

// The focus is in the frame's field: our click takes it away, and the frame's handler pastes
// within that click. Neither that click's read nor the frame gets the text; our page reads
// again once the frame has been quiet for a moment, by readText and by a script's paste
// alike.
TEST_F(Clipboard, AClickThatTakesTheFocusFromAnotherSitesFrameGivesTheTextToNeither) {
  Keep({{"clipboard-read", "granted"}});
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    if (auto bad = OfferText("задача 5")) return bad;
    if (auto bad = AddFrame()) return bad;
    if (auto bad = FramePaste(user, window, "frame-paste1")) return bad;
    int reads = 0, pastes = 0;
    user.Click(window, 150, 120);
    EXPECT_REPORT("frame-blur1", false);
    EXPECT_REPORT("read" + std::to_string(++reads), "NotAllowedError");
    if (auto bad = Leaked()) return bad;
    if (promptShown()) return "the frame's paste on leaving raised a prompt";
    if (auto bad = UntilRead(user, window, "read", reads, 150, 120, "задача 5")) return bad;
    if (auto bad = UntilRead(user, window, "paste", pastes, 150, 300,
                             {{"done", true}, {"text", "задача 5"}}))
      return bad;
    if (promptShown()) return "a kept decision was asked again";
    return Leaked();
  });
}

// The focus in the frame, and the frame quiet for longer than its gesture lasts: our page
// reads on the mouse button's press, and the engine then moves the focus, running the
// frame's paste within the same input. Neither gets the text (a grant there would be the
// frame's too).
TEST_F(Clipboard, AReadOnTheButtonsPressAsTheFocusLeavesAnotherSitesFrameGivesTheTextToNeither) {
  Keep({{"clipboard-read", "granted"}});
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    if (auto bad = OfferText("задача 5")) return bad;
    if (auto bad = AddFrame()) return bad;
    if (auto bad = FramePaste(user, window, "frame-paste1")) return bad;
    // The shell's own time for the frame's gesture runs out; nothing tells when.
    std::this_thread::sleep_for(shell::ClipboardGate::kFrameEcho + 100ms);
    user.Click(window, 150, 395);
    EXPECT_REPORT("down1", "NotAllowedError");
    EXPECT_REPORT("frame-blur1", false);
    return Leaked();
  });
}

// Text that older X programs (a terminal) offer only under X's names reaches the page too,
// as in a browser: UTF8_STRING, then STRING (Latin-1 only).
TEST_F(Clipboard, TextOfferedOnlyUnderXsOwnNamesReachesThePage) {
  Keep({{"clipboard-read", "granted"}});
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    int reads = 0;
    for (auto [xtype, text] :
         {std::pair{"UTF8_STRING", "ответ: 42"}, std::pair{"STRING", "answer 7"}}) {
      if (auto bad = OfferText(text, xtype)) return bad;
      if (auto bad = UntilRead(user, window, "read", reads, 150, 120, text)) return bad;
    }
    return std::nullopt;
  });
}

// A download that ends while the user is in another window reaches the desktop as a
// notification of the app, with the bar's words; the bar shows them in the window too.
TEST_F(Permissions, AFinishedDownloadReachesTheDesktopWhileTheWindowIsNotFocused) {
  const fs::path downloads = userDirs().Downloads;
  std::error_code ec;
  fs::remove_all(downloads, ec);
  fs::create_directories(downloads);
  Play([&](X11& user, unsigned long) -> std::optional<std::string> {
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
    auto shown = shownAfter(server, 0);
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
var reported = Promise.resolve();
function report(key, value) {
  reported = reported.then(function () {
    return fetch('/report', {method: 'POST', body: JSON.stringify({key: key, value: value})})
        .catch(function () {});
  });
}
window.addEventListener('message', function (e) { report(e.data.key, e.data.value); });
var n = 0, marks = 0;
// A test's sentinel: how many paste events came before this key.
document.addEventListener('keydown', function (e) {
  if (e.key === 'F2') report('mark' + (++marks), n);
});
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

// Pictures on the clipboard and the page's text field, which has the focus; another site's
// frame below it.
class Paste : public PageAsks {
 protected:
  void SetUp() override {
    PageAsks::SetUp();
    page = kPastePage;
    std::ofstream(words) << "привет";
  }

  // Plays the user with the focus in the text field.
  void PlayInField(const Steps& steps) {
    Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
      user.Focus(window);
      user.Click(window, 60, 60);  // into the text field, below the menu bar
      return steps(user, window);
    });
  }

  // The page's next paste, in order; the shell learns of a new clipboard owner from the X
  // server a moment after xclip took over, and a paste before that is the engine's own,
  // without the picture.
  std::optional<json> Next(Clock::duration within = kUIWait) {
    auto got = Reports().Wait("paste" + std::to_string(seen + 1), Clock::now() + within);
    if (got) ++seen;
    return got;
  }
  // Pastes with the keys until a paste carries a file (or none came); that paste.
  std::optional<json> PastePicture(X11& user, const char* keysym,
                                   const std::vector<const char*>& mods = {"Control_L"}) {
    std::optional<json> got;
    for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
      user.Press(keysym, mods);
      got = Next();
      if (!got || (*got)["files"] != 0) break;
    }
    return got;
  }
  // Text stays the engine's own paste, before a picture and after one: the field gets the
  // text once more each time, and no paste event carries a file.
  std::optional<std::string> PasteText(X11& user) {
    auto text = ownClipboard("UTF8_STRING", words);
    if (!text || !clipboardOffers("UTF8_STRING")) return "xclip never owned the clipboard";
    ++pastedTexts;
    std::string field;
    for (int i = 0; i < pastedTexts; ++i) field += "привет";
    std::optional<json> got;
    for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
      user.Press("v", {"Control_L"});
      got = Next();
      if (!got || (*got)["files"] != 0) break;
      if ((*got)["field"] == field) return std::nullopt;
    }
    return "text paste: " + (got ? got->dump() : std::string("nothing"));
  }
  // A picture of one colour and an odd size, so its dimensions show it is the one on the
  // clipboard, and what the page should get for it.
  std::optional<std::string> Picture(const std::string& name, int width, int height, guint32 rgba,
                                     const char* format = "png") {
    if (!writePicture(scratch / name, width, height, rgba, format)) return "no picture " + name;
    return std::nullopt;
  }
  static json AsPNG(int width, int height) {
    return {{"files", 1},
            {"name", "image.png"},
            {"type", "image/png"},
            {"width", width},
            {"height", height}};
  }

  ScratchDir scratch{"paste"};
  const std::string words = scratch / "words.txt";
  int seen = 0, pastedTexts = 0, marks = 0;
};

TEST_F(Paste, APictureOnTheClipboardReachesThePageAsOnePNGFile) {
  ASSERT_FALSE(Picture("shot.png", 37, 23, 0x3366ccff));
  PlayInField([&](X11& user, unsigned long) -> std::optional<std::string> {
    if (auto bad = PasteText(user)) return bad;
    auto owner = ownClipboard("image/png", scratch / "shot.png");
    if (!owner || !clipboardOffers("image/png")) return "xclip never owned the clipboard";
    struct Keys {
      std::vector<const char*> mods;
      const char* keysym;
    } pictureKeys[] = {{{"Control_L"}, "v"}, {{"Shift_L"}, "Insert"}};
    for (const auto& k : pictureKeys) {
      auto got = PastePicture(user, k.keysym, k.mods);
      if (!got) return std::string("no paste event for ") + k.keysym;
      if (*got != AsPNG(37, 23)) return std::string(k.keysym) + ": " + got->dump();
      // The engine's own empty paste was replaced, not followed by another. The sentinel: a
      // key after the paste, which the page counts the pastes at.
      user.Press("F2");
      const std::string mark = "mark" + std::to_string(++marks);
      auto before = Wait(mark);
      if (!before) return "the page never counted its pastes at " + mark;
      if (*before != seen) {
        return std::string(k.keysym) + " pasted twice: " +
               Reports().Get("paste" + std::to_string(seen + 1)).value_or(json()).dump();
      }
    }
    // And from the context menu, opened from the keyboard.
    user.Press("F10", {"Shift_L"});
    if (WaitForUI<bool>([] { return activateContextItem("Вставить"); }, true) != true)
      return "no «Вставить» in the context menu";
    auto got = Next();
    if (got != AsPNG(37, 23))
      return "context menu: " + (got ? got->dump() : std::string("nothing"));
    return std::nullopt;
  });
}

// The engine gives another origin's frame no paste event for a picture, or one without it.
// A text paste after it shows which came first.
TEST_F(Paste, AnotherSitesFrameNeverGetsThePicture) {
  ASSERT_FALSE(Picture("shot.png", 37, 23, 0x3366ccff));
  PlayInField([&](X11& user, unsigned long window) -> std::optional<std::string> {
    auto owner = ownClipboard("image/png", scratch / "shot.png");
    if (!owner || !clipboardOffers("image/png")) return "xclip never owned the clipboard";
    user.Click(window, 60, 320);
    if (!Wait("frame-focus")) return "the frame's field never took the focus";
    user.Press("v", {"Control_L"});
    auto text = ownClipboard("UTF8_STRING", words);
    if (!text || !clipboardOffers("UTF8_STRING")) return "xclip never owned the clipboard";
    user.Press("v", {"Control_L"});
    auto framed = Wait("frame-paste");
    if (framed != json{{"files", 0}})
      return "a foreign frame's paste: " + (framed ? framed->dump() : std::string("nothing"));
    user.Click(window, 60, 60);
    if (auto bad = PasteText(user)) return "after the frame, " + *bad;
    return std::nullopt;
  });
}

// A 4K screen's screenshot pastes whole; the shell reads a picture only now that the user
// pastes.
TEST_F(Paste, AFourKScreenshotPastesWhole) {
  ASSERT_FALSE(Picture("screen.png", 3840, 2160, 0x205080ff));
  PlayInField([&](X11& user, unsigned long) -> std::optional<std::string> {
    auto shot = ownClipboard("image/png", scratch / "screen.png");
    if (!shot || !clipboardOffers("image/png")) return "xclip never owned the clipboard";
    auto got = PastePicture(user, "v");
    if (got != AsPNG(3840, 2160))
      return "the screenshot: " + (got ? got->dump() : std::string("nothing"));
    return std::nullopt;
  });
}

// A photo (JPEG only) reaches the page as a PNG made from it.
TEST_F(Paste, APhotoReachesThePageAsAPNGMadeFromIt) {
  ASSERT_FALSE(Picture("photo.jpg", 53, 29, 0x80a040ff, "jpeg"));
  PlayInField([&](X11& user, unsigned long) -> std::optional<std::string> {
    auto jpeg = ownClipboard("image/jpeg", scratch / "photo.jpg");
    if (!jpeg || !clipboardOffers("image/jpeg")) return "xclip never owned the clipboard";
    auto got = PastePicture(user, "v");
    if (got != AsPNG(53, 29)) return "the photo: " + (got ? got->dump() : std::string("nothing"));
    return std::nullopt;
  });
}

// A drawing of a few bytes that declares 400 megapixels (decoded, 1.6 GB) costs nothing while
// it only lies on the clipboard, nor when pasted: the page's paste carries no file, the
// diagnostics say why, and the window goes on.
TEST_F(Paste, AHugeDrawingCostsNoMemoryAndTheDiagnosticsSayWhy) {
  std::ofstream(scratch / "bomb.svg")
      << "<svg xmlns='http://www.w3.org/2000/svg' width='20000' height='20000'>"
         "<rect width='100%' height='100%' fill='red'/></svg>";
  PlayInField([&](X11& user, unsigned long) -> std::optional<std::string> {
    const long before = PeakResidentKiB(::getpid());
    auto drawing = ownClipboard("image/svg+xml", scratch / "bomb.svg");
    if (!drawing || !clipboardOffers("image/svg+xml")) return "xclip never owned the clipboard";
    long unpasted = 0;
    std::optional<json> got;
    for (auto deadline = Clock::now() + kUIWait; Clock::now() < deadline;) {
      unpasted = PeakResidentKiB(::getpid());
      user.Press("v", {"Control_L"});
      got = Next();
      if (!got || Reports().Get("notice")) break;
    }
    auto notice = Reports().Get("notice");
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
    if (auto bad = PasteText(user)) return "after the drawing, " + *bad;
    return std::nullopt;
  });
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

// A picture dragged from the file manager and dropped on the page, beside the page's own drag
// from the box at its top left. A drop leaves this process's GTK holding the next window's
// first click, so each of these runs in a process of its own (see CMakeLists.txt).
class Drop : public PageAsks {
 protected:
  void SetUp() override {
    PageAsks::SetUp();
    page = kDropPage;
    ASSERT_TRUE(writePicture(picture, 41, 19, 0xcc6633ff));
  }
  // The window's centre, where drops go.
  std::pair<int, int> Centre(X11& user, unsigned long window) {
    auto [width, height] = user.Size(window);
    return user.OnScreen(window, width / 2, height / 2);
  }
  // The file manager, as it is: another program, dragging the files to the window's centre;
  // the page's report key of the drop.
  std::optional<json> FromFiles(X11& user, unsigned long window, std::vector<std::string> uris,
                                const std::string& key) {
    uris.insert(uris.begin(), VESTREL_E2E_DRAG_SOURCE);
    Child source(uris, {}, scratch / (key + ".out"));
    auto files = user.WaitForWindow("Файлы", Clock::now() + kUIWait);
    if (!files) return json("no file manager window");
    auto [fromX, fromY] = user.OnScreen(*files, 60, 60);
    auto [toX, toY] = Centre(user, window);
    user.Drag(fromX, fromY, toX, toY);
    return Wait(key);
  }
  static std::string URI(const std::string& path) {
    std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr),
                                                  &g_free);
    return uri ? uri.get() : "";
  }

  ScratchDir scratch{"drop"};
  const std::string picture = scratch / "задача.png";
};

// The page's own drag of the file's address gives it no file (and the engine, which takes a
// list of file addresses for files, leaves the page's texts out of it).
TEST_F(Drop, ThePagesOwnDragOfAFilesAddressGivesItNoFile) {
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    evaluate("location.hash = " + json(URI(picture)).dump());
    auto [ownX, ownY] = user.OnScreen(window, 40, 60);
    auto [toX, toY] = Centre(user, window);
    user.Drag(ownX, ownY, toX, toY);
    auto own = Wait("drop1");
    if (own != json{{"files", 0}, {"uris", ""}})
      return "the page's own drag: " + (own ? own->dump() : std::string("nothing"));
    return std::nullopt;
  });
}

// Named as on the disk, but where it lies there stays unsaid; the window takes clicks again
// once the drop is over.
TEST_F(Drop, APictureDraggedFromAnotherProgramReachesThePageAsTheFile) {
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    auto got = FromFiles(user, window, {URI(picture)}, "drop1");
    json want = {{"files", 1},          {"uris", ""},  {"name", "задача.png"},
                 {"type", "image/png"}, {"width", 41}, {"height", 19}};
    if (got != want) return "drop: " + (got ? got->dump() : std::string("nothing"));
    user.ClickCentre(window);
    if (!Wait("clicked")) return "a click after the drop never reached the page";
    return std::nullopt;
  });
}

// Files past 64 MB together: the engine's drop, without files.
TEST_F(Drop, FilesPastSixtyFourMegabytesTogetherGiveThePageNone) {
  // With the picture, one byte past what a drop may carry.
  const std::string rest = scratch / "rest.bin";
  std::ofstream(rest) << std::string((64 << 20) - fs::file_size(picture) + 1, 'x');
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    auto got = FromFiles(user, window, {URI(picture), URI(rest)}, "drop1");
    if (got != json{{"files", 0}, {"uris", ""}})
      return "a drop past the limit: " + (got ? got->dump() : std::string("nothing"));
    user.ClickCentre(window);
    if (!Wait("clicked")) return "a click after the drop never reached the page";
    return std::nullopt;
  });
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

class Media : public PageAsks {};

// Short clips of the formats the service embeds, made here with GStreamer's encoders, play
// to their end in the window, however the page names them; a missing one fails as in a
// browser, and one marked preload="none" is fetched only once played.
TEST_F(Media, WebMAndMP4ClipsPlayToTheirEnd) {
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
  for (const auto& c : clips) {
    std::string path = scratch / c.name;
    std::string command = "gst-launch-1.0 -q " + c.encode + " ! filesink location=" + path;
    Child encoder({"/bin/sh", "-c", command});
    ASSERT_EQ(Child::Code(encoder.WaitExit(Clock::now() + kUIWait)), 0) << command;
    served["/" + std::string(c.name)] = {c.type, ReadFile(path)};
  }
  served["/later.webm"] = served["/vp8-opus.webm"];
  page = kMediaPage;
  Play([&](X11&, unsigned long) -> std::optional<std::string> {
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
      auto got = Wait(key);
      if (got != value) bad += std::string(key) + ": " + (got ? got->dump() : "nothing") + "; ";
    }
    if (!bad.empty()) return bad;
    return std::nullopt;
  });
}

// The page numbers the changes: fullscreen1 carries the id of the element that took the screen,
// fullscreen2 a null once nothing has it. The button covers the whole page, so a click at the
// window's centre is certain to hit it.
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

// The first menu bar found decides, and having none counts as hidden. It reads widgets, so it
// belongs on the UI thread.
bool menuBarShown() {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_MENU_BAR(w)) return gtk_widget_get_visible(w);
  }
  return false;
}

// A video the user puts on the whole screen has it to itself, and Esc brings the window
// back as it was.
TEST_F(Media, AVideoFillsTheScreenUntilEsc) {
  ScratchDir scratch("fullscreen");
  std::string path = scratch / "clip.webm";
  Child encoder({"/bin/sh", "-c",
                 "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48 ! "
                 "videoconvert ! vp8enc ! webmmux ! filesink location=" +
                     path});
  ASSERT_EQ(Child::Code(encoder.WaitExit(Clock::now() + kUIWait)), 0);
  served["/clip.webm"] = {"video/webm", ReadFile(path)};
  page = kFullscreenPage;
  Play([&](X11& user, unsigned long window) -> std::optional<std::string> {
    user.ClickCentre(window);
    auto on = Wait("fullscreen1");
    if (on != "v") {
      return "the video did not fill the screen: " + (on ? on->dump() : "nothing") +
             "; refused: " + Reports().Get("refused").value_or("no").dump();
    }
    if (WaitForUI<bool>(menuBarShown, false) != false) return "the menu bar stayed";
    user.Focus(window);
    user.Key("Escape");
    auto off = Wait("fullscreen2");
    if (off != json())
      return "Esc did not leave the fullscreen: " + (off ? off->dump() : "nothing");
    if (WaitForUI<bool>(menuBarShown, true) != true) return "the menu bar did not come back";
    return std::nullopt;
  });
}

}  // namespace
}  // namespace vestrel::e2e
