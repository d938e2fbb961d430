// The browser basics of the shell in a real window: zoom keys, find in page, printing to a
// file through the print dialog, downloads through the save dialog into the Downloads
// folder the user's settings name, the file chooser of a file input, spelling, and page
// storage and learned words that outlive the process. Each behaviour in a window of its
// own; the driver plays the user through XTest, and every wait is bounded. What outlives
// the process is shown by runs of this program as a child (--child=NAME, see main).
//
// Set PERCH_E2E_SCREENSHOTS=<dir> to keep screenshots of the menus and dialogs.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.h"
#include "platform/shell/shell.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/gtk_ui.h"
#include "tests/support/journal.h"
#include "tests/support/ports.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"
#include "tests/support/window_test.h"
#include "tests/support/x11.h"

#include <gtk/gtkunixprint.h>

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = kUIWait;
constexpr const char* kTitle = "Вестрел — основы";

// Where on the screen the print dialog shows its first printer, as {x, y}; {-1, -1} while
// it shows none.
std::pair<int, int> firstPrinterRow() {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_TREE_VIEW(w) || !GTK_IS_PRINT_UNIX_DIALOG(gtk_widget_get_toplevel(w))) continue;
    auto* tree = GTK_TREE_VIEW(w);
    GtkTreeModel* model = gtk_tree_view_get_model(tree);
    GtkTreeIter first;
    if (!model || !gtk_tree_model_get_iter_first(model, &first) || !gtk_widget_get_window(w))
      continue;
    GtkTreePath* path = gtk_tree_model_get_path(model, &first);
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(tree, path, nullptr, &cell);
    gtk_tree_path_free(path);
    int bx, by, x, y;
    gtk_tree_view_convert_bin_window_to_widget_coords(tree, cell.x + cell.width / 2,
                                                      cell.y + cell.height / 2, &bx, &by);
    gdk_window_get_origin(gtk_widget_get_window(w), &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    // A widget without a window of its own draws in its parent's, offset by its allocation.
    if (!gtk_widget_get_has_window(w)) {
      x += a.x;
      y += a.y;
    }
    return {x + bx, y + by};
  }
  return {-1, -1};
}

// The text of the field that has the keyboard in the file chooser: "(inactive)" while the
// chooser does not have the keyboard, "(none)" while no text field in it has.
std::string chooserField() {
  GList* top = gtk_window_list_toplevels();
  std::string text = "(inactive)";
  for (GList* l = top; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_window_is_active(w)) continue;
    GtkWidget* focus = gtk_window_get_focus(w);
    text = focus && GTK_IS_ENTRY(focus) ? gtk_entry_get_text(GTK_ENTRY(focus)) : "(none)";
  }
  g_list_free(top);
  return text;
}

// Whether a dialog of the kind offers its button for response as one to press.
template <GType (*Kind)()>
bool dialogButtonEnabled(GtkResponseType response) {
  GList* top = gtk_window_list_toplevels();
  bool can = false;
  for (GList* l = top; l; l = l->next) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(l->data, Kind())) continue;
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(l->data), response);
    can = can || (button && gtk_widget_is_sensitive(button));
  }
  g_list_free(top);
  return can;
}
bool chooserCanOpen() {
  return dialogButtonEnabled<gtk_file_chooser_dialog_get_type>(GTK_RESPONSE_ACCEPT);
}
bool printerChosen() {
  return dialogButtonEnabled<gtk_print_unix_dialog_get_type>(GTK_RESPONSE_OK);
}

// The print dialog's preview button, where it is on the screen when it can be pressed.
std::pair<int, int> previewButton() {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_PRINT_UNIX_DIALOG(w)) continue;
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(w), GTK_RESPONSE_APPLY);
    if (!b || !gtk_widget_is_visible(b) || !gtk_widget_is_sensitive(b) || !gtk_widget_get_window(w))
      return {-1, -1};
    GtkAllocation a;
    gtk_widget_get_allocation(b, &a);
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(b, w, a.width / 2, a.height / 2, &x, &y);
    gdk_window_get_origin(gtk_widget_get_window(w), &ox, &oy);
    return {ox + x, oy + y};
  }
  return {-1, -1};
}

// Whether the print dialog belongs to the window, as a dialog, for the window manager.
bool printDialogIsTheWindows() {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_PRINT_UNIX_DIALOG(w)) continue;
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(w));
    return parent && g_strcmp0(gtk_window_get_title(parent), kTitle) == 0 &&
           gtk_window_get_modal(GTK_WINDOW(w));
  }
  return false;
}

// A touchpad pinch over the web view through GTK's own event path: begin, the scales, end.
bool pinch(const std::vector<double>& scales) {
  WebKitWebView* view = TheWebView();
  GdkWindow* window = view ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  if (!window || !seat) return false;
  auto send = [&](GdkTouchpadGesturePhase phase, double scale) {
    GdkEvent* e = gdk_event_new(GDK_TOUCHPAD_PINCH);
    e->touchpad_pinch.window = GDK_WINDOW(g_object_ref(window));
    e->touchpad_pinch.phase = phase;
    e->touchpad_pinch.n_fingers = 2;
    e->touchpad_pinch.scale = scale;
    e->touchpad_pinch.x = e->touchpad_pinch.y = 100;
    e->touchpad_pinch.time = GDK_CURRENT_TIME;
    gdk_event_set_device(e, gdk_seat_get_pointer(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  };
  send(GDK_TOUCHPAD_GESTURE_PHASE_BEGIN, 1.0);
  for (double s : scales) send(GDK_TOUCHPAD_GESTURE_PHASE_UPDATE, s);
  send(GDK_TOUCHPAD_GESTURE_PHASE_END, scales.empty() ? 1.0 : scales.back());
  return true;
}

// Where a shown widget's centre is on the screen.
std::pair<int, int> centreOf(GtkWidget* w) {
  GtkWidget* top = gtk_widget_get_toplevel(w);
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(w, top, a.width / 2, a.height / 2, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y};
}

// A shown menu item with that label (a context menu's): {where on the screen, whether it
// can be chosen}; {-1, -1} while there is none.
std::pair<std::pair<int, int>, bool> menuItemAt(const std::string& label) {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_MENU_ITEM(w) || !gtk_widget_get_mapped(w)) continue;
    const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (l && label == l) return {centreOf(w), gtk_widget_is_sensitive(w)};
  }
  return {{-1, -1}, false};
}

// Where a shown button of the window with that label is on the screen; {-1, -1} without one.
std::pair<int, int> buttonAt(const std::string& label) {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_BUTTON(w) || !gtk_widget_is_visible(w) || !gtk_widget_get_mapped(w)) continue;
    const char* l = gtk_button_get_label(GTK_BUTTON(w));
    if (!l || label != l) continue;
    return centreOf(w);
  }
  return {-1, -1};
}

// buttonAt once the button has stopped moving (the bar slides in): two readings a moment
// apart agree. The bar's animation tells nothing when it ends, so this looks again.
std::pair<int, int> settledButtonAt(const std::string& label) {
  std::pair<int, int> last{-1, -1}, now{-1, -1};
  WaitUntil(
      Clock::now() + kWait,
      [&] {
        last = now;
        now = OnUI<std::pair<int, int>>([&] { return buttonAt(label); }).value_or(last);
        return now.first >= 0 && now == last;
      },
      150ms);
  return now.first >= 0 && now == last ? now : std::pair{-1, -1};
}

// What the download bar says while it is shown; empty while it is not.
std::string downloadBarText() {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_INFO_BAR(w) || !gtk_widget_is_visible(w) ||
        !gtk_info_bar_get_revealed(GTK_INFO_BAR(w)))
      continue;
    std::vector<GtkWidget*> inner;
    WidgetsOf(gtk_info_bar_get_content_area(GTK_INFO_BAR(w)), inner);
    for (GtkWidget* i : inner) {
      if (GTK_IS_LABEL(i)) return gtk_label_get_text(GTK_LABEL(i));
    }
  }
  return "";
}

// Stands in for the file manager on the private session bus: what ShowItems was asked to show.
class FakeFileManager {
 public:
  void Start() {
    static const char* kXML =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<FakeFileManager*>(data);
          GVariant* items = g_variant_get_child_value(params, 0);
          gsize n = 0;
          const gchar** uris = g_variant_get_strv(items, &n);
          {
            std::lock_guard lock(self->mu_);
            for (gsize i = 0; i < n; ++i) self->shown_.push_back(uris[i]);
          }
          g_free(uris);
          g_variant_unref(items);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 nullptr, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    g_object_unref(bus);
  }
  std::vector<std::string> Shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> shown_;
};
FakeFileManager fileManager;

bool labelShown(const std::string& text) {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_LABEL(w) && gtk_widget_is_visible(w) && text == gtk_label_get_text(GTK_LABEL(w)))
      return true;
  }
  return false;
}

// Waits for a file whose content ends with tail: written completely.
bool waitForFile(const fs::path& p, const std::string& tail) {
  return Eventually(
      [&] {
        std::error_code ec;
        return fs::exists(p, ec) && ReadFile(p).ends_with(tail);
      },
      kWait);
}

bool spellingLoaded() {
  return ReadFile("/proc/self/maps").find("/enchant-2/") != std::string::npos;
}

// The shell loads the dictionaries on the UI thread once a field took text: when they are
// in this process and the UI thread has answered after that, the engine checks what comes.
bool waitForSpelling() {
  return Eventually(spellingLoaded, kWait) && OnUI<bool>([] { return true; }).has_value();
}

// Where a point of the web view is in its window.
std::pair<int, int> webViewOffset() {
  return OnUI<std::pair<int, int>>([] {
           GtkWidget* v = GTK_WIDGET(TheWebView());
           int x = 0, y = 0;
           if (v) gtk_widget_translate_coordinates(v, gtk_widget_get_toplevel(v), 0, 0, &x, &y);
           return std::pair{x, y};
         })
      .value_or(std::pair{0, 0});
}

constexpr const char* kPage = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Основы браузера</title>
<style>body{font:18px sans-serif;margin:32px;color:#2B2118}
#pick{position:fixed;inset:0;width:100%;height:100%;opacity:0;z-index:9;display:none}</style></head>
<body><h1>Homework</h1><p>Homework for Monday, homework for Tuesday.</p>
<p><a id="offer" href="/files/report?week=1">Скачать отчёт</a>
<a id="gone" href="/files/gone.txt" download>Удалённый файл</a></p>
<textarea id="notes" rows="3" cols="40" spellcheck="true"></textarea>
<input type="file" id="pick">
<script>
const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, value})});
document.addEventListener('selectionchange', () => {
  const text = String(getSelection());
  if (text) report('selection', text);
});
window.offerFile = () => document.getElementById('offer').click();
window.offerGone = () => document.getElementById('gone').click();
window.saveNote = () => {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['заметка со страницы'], {type: 'text/plain'}));
  a.download = 'заметка.txt';
  document.body.appendChild(a);
  a.click();
};
window.printPage = () => { window.print(); report('print-returned', true); };
window.focusNotes = () => document.getElementById('notes').focus();
window.spell = () => {
  document.execCommand('insertText', false, 'Превед, ашибка и helo wrold ');
  const r = document.getElementById('notes').getBoundingClientRect();
  report('notes', [r.x, r.y, r.width, r.height].map(Math.round));
};
const pick = document.getElementById('pick');
window.offerPick = () => { pick.style.display = 'block'; report('pick-ready', true); };
pick.addEventListener('change', async () => {
  pick.style.display = 'none';
  const f = pick.files[0];
  report('picked', {name: f.name, text: await f.text()});
});
report('ready', true);
</script></body></html>)html";

http::Handler pageHandler(Journal& journal) {
  return [&journal](http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    const std::string& p = r.Target.Path;
    if (p == "/") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(kPage);
    } else if (p == "/report") {
      journal.PutReport(body);
    } else if (p == "/files/report") {
      journal.Put("offer-query", r.Target.RawQuery);
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      // The non-ASCII name in the RFC 5987 form, with a plain fallback first.
      w.Header().Set("Content-Disposition",
                     "attachment; filename=\"report.txt\"; "
                     "filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%20%E2%84%961.txt");
      (void)w.Write("оценки за неделю: 5, 5, 4\n");
    } else {
      w.WriteHeader(404);
    }
  };
}

struct Folders {
  fs::path Root, Downloads, Documents, Upload;
};

// The user's settings name the Downloads and Documents folders (XDG user dirs), as
// desktops do; GLib reads them once, so this happens before the window exists.
Folders makeFolders() {
  char tmpl[] = "/tmp/vestrel-basics-XXXXXX";
  Folders f;
  f.Root = ::mkdtemp(tmpl);
  f.Downloads = f.Root / "downloads";  // made by the shell when first needed
  f.Documents = f.Root / "documents";
  fs::create_directories(f.Documents);
  fs::create_directories(f.Root / "config");
  std::ofstream(f.Root / "config" / "user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << f.Downloads.string() << "\"\n"
      << "XDG_DOCUMENTS_DIR=\"" << f.Documents.string() << "\"\n";
  // The desktop's program for text files stands in as a note of what it was asked to open.
  fs::create_directories(f.Root / "data" / "applications");
  std::ofstream(f.Root / "opener.sh")
      << "#!/bin/sh\necho \"$1\" > " << (f.Root / "opened.txt").string() << "\n";
  fs::permissions(f.Root / "opener.sh", fs::perms::owner_all);
  std::ofstream(f.Root / "data" / "applications" / "basics-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Opener\nExec=" << (f.Root / "opener.sh").string()
      << " %f\nMimeType=text/plain;\n";
  std::ofstream(f.Root / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/plain=basics-opener.desktop\n";
  f.Upload = f.Root / "homework.txt";
  std::ofstream(f.Upload) << "решение задачи 7";
  // The dialogs note recently used files in the data directory: a scratch one, too.
  ::setenv("XDG_CONFIG_HOME", (f.Root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (f.Root / "data").c_str(), 1);
  return f;
}

// The dialogs' titles: ours are Russian; GTK's and WebKit's follow the locale.
const std::vector<std::string> kSaveDialog = {"Сохранить файл"};
const std::vector<std::string> kPrintDialog = {"Print", "Печать"};
const std::vector<std::string> kOpenDialog = {"Select File", "Выбор файла", "Выберите файл",
                                              "Open File"};

// Pixels of the spelling marker's red in a box of the frame.
size_t markerPixels(const Frame& f, int x0, int y0, int w, int h) {
  size_t n = 0;
  for (int y = std::max(y0, 0); y < std::min(y0 + h, f.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x0 + w, f.width); ++x) {
      uint32_t p = f.pixels[static_cast<size_t>(y) * f.width + x];
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (r > 180 && g < 110 && b < 110) ++n;
    }
  }
  return n;
}

// The red of the spelling marker in a box of the page ({x, y, width, height} as the page
// gives it), once it is there (want) or gone (!want), looked at until the deadline: the
// markers come a moment after the text, and nothing tells when.
size_t waitForMarks(X11& user, unsigned long window, const json& box, bool want,
                    Clock::duration within = 10s) {
  auto [vx, vy] = webViewOffset();
  size_t n = 0;
  WaitUntil(
      Clock::now() + within,
      [&] {
        n = markerPixels(user.Capture(window), vx + box[0].get<int>(), vy + box[1].get<int>(),
                         box[2].get<int>(), box[3].get<int>());
        return (n > 0) == want;
      },
      200ms);
  return n;
}

// The window of these tests, with the page above; each test's downloads alone in the folder.
class BasicsWindow : public WindowTest {
 protected:
  void SetUp() override {
    f = &folders();
    std::error_code ec;
    fs::remove_all(f->Downloads, ec);
    for (const char* name : {"opened.txt", "previewed.pdf"}) fs::remove(f->Root / name, ec);
    fs::remove(f->Documents / "Основы браузера.pdf", ec);
    Window().Title = kTitle;
    Window().Width = 1000;
    Window().Height = 700;
    Window().Background = {251, 246, 238, 255};
    Window().SpellCheckLanguages = {"ru_RU", "en_US"};
    Window().OriginPort = UnusedPort();
    Window().AssetHandler = pageHandler(Reports());
    Window().OnStartup = [this](shell::Context) {
      // GTK's previewer (a PDF viewer) stands in as a copy of what it was given.
      std::string command = "/bin/cp %f " + (f->Root / "previewed.pdf").string();
      OnUI<bool>([command] {
        static std::once_flag started;
        std::call_once(started, [] { fileManager.Start(); });
        g_object_set(gtk_settings_get_default(), "gtk-print-preview-command", command.c_str(),
                     nullptr);
        return true;
      });
    };
  }

  // The folders of the user's settings, made once for the process: GLib reads them once.
  static const Folders& folders() {
    static const struct Made : Folders {
      Made() : Folders(makeFolders()) {}
      ~Made() {
        std::error_code ec;
        fs::remove_all(Root, ec);
      }
    } made;
    return made;
  }

  using Steps =
      std::function<std::optional<std::string>(const shell::Context&, X11&, unsigned long window)>;
  // Plays the user in the window once its page is there, with the window focused.
  void Play(const Steps& steps) {
    DriveSteps([&](shell::Context ctx) -> std::optional<std::string> {
      X11 user;
      if (!user.Connected()) return "no X display";
      auto window = user.WaitForWindow(kTitle, Clock::now() + kWait);
      if (!window) return "the window never appeared";
      if (!Reports().Wait("ready", Deadline())) return "the page never loaded";
      user.Focus(*window);
      return steps(ctx, user, *window);
    });
  }

  // The files in Downloads.
  std::vector<std::string> downloaded() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(f->Downloads, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Saved files follow the umask (the usual desktop's, set in main): readable by others as
  // under a browser.
  static bool readableByOthers(const fs::path& p) {
    std::error_code ec;
    return (fs::status(p, ec).permissions() & fs::perms::mask) == fs::perms(0644);
  }

  const Folders* f = nullptr;
};

// The save dialog that came for a download: accepted with the name it offers, in the
// folder it opens in.
std::optional<std::string> acceptSaveDialog(X11& user, const char* what) {
  auto save = user.WaitForWindow(kSaveDialog, Clock::now() + kWait);
  if (!save) return std::string("no save dialog for ") + what;
  Screenshot("save-dialog.png");
  user.Focus(*save);
  user.Press("Return");
  if (!user.WaitForWindowGone(*save, Clock::now() + kWait))
    return std::string("the save dialog for ") + what + " stayed";
  return std::nullopt;
}

// Whether the web view comes to show the page's title, which printing names the file by.
bool showsTitle(const std::string& title) {
  return WaitForUI<std::string>(
             [] {
               const char* t = TheWebView() ? webkit_web_view_get_title(TheWebView()) : nullptr;
               return std::string(t ? t : "");
             },
             title) == title;
}

// The print dialog's first printer (Print to File, on a machine without printers), chosen
// by a click, once the dialog lists it.
std::optional<std::string> chooseFirstPrinter(X11& user) {
  std::pair<int, int> row{-1, -1};
  Eventually(
      [&] {
        row = OnUI<std::pair<int, int>>(firstPrinterRow).value_or(std::pair{-1, -1});
        return row.first >= 0;
      },
      kWait);
  if (row.first < 0) return "the print dialog listed no printer";
  user.ClickAt(row.first, row.second);
  if (WaitForUI<bool>(printerChosen, true) != true) return "the print dialog never allowed Print";
  return std::nullopt;
}

class Zoom : public BasicsWindow {};

TEST_F(Zoom, CtrlPlusEqualsMinusAndZeroZoomInStepsAndBack) {
  Play([&](const shell::Context&, X11& user, unsigned long) -> std::optional<std::string> {
    user.Press("plus", {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "Ctrl++ did not zoom to 110 %";
    user.Press("equal", {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.25) != 1.25) return "Ctrl+= did not zoom to 125 %";
    user.Press("minus", {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "Ctrl+- did not zoom back to 110 %";
    user.Press("0", {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.0) != 1.0) return "Ctrl+0 did not reset the zoom";
    return std::nullopt;
  });
}

TEST_F(Zoom, TheWheelZoomsInTheSameStepsOnlyWithCtrlHeld) {
  Play([&](const shell::Context&, X11& user, unsigned long) -> std::optional<std::string> {
    user.Wheel(2, {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.25) != 1.25)
      return "Ctrl + two wheel notches did not zoom to 125 %";
    user.Wheel(-1, {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1)
      return "Ctrl + a notch back did not zoom to 110 %";
    // Without Ctrl the wheel scrolls. The sentinel: a notch with Ctrl after it, handled after
    // it, takes the zoom one step from where the notches without Ctrl left it.
    user.Wheel(-3);
    user.Wheel(1, {"Control_L"});
    double zoom = 1.1;
    WaitUntil(
        Clock::now() + kWait,
        [&] {
          zoom = OnUI<double>(ZoomLevel).value_or(zoom);
          return zoom != 1.1;
        },
        20ms);
    if (zoom != 1.25)
      return "the wheel without Ctrl changed the zoom: a notch with Ctrl after it gave " +
             std::to_string(zoom);
    user.Press("0", {"Control_L"});
    if (WaitForUI<double>(ZoomLevel, 1.0) != 1.0) return "Ctrl+0 did not reset the wheel's zoom";
    return std::nullopt;
  });
}

// A touchpad's pinch, as GTK reports one (Xvfb has no touchpad: the toolkit's events are
// made here).
TEST_F(Zoom, SpreadingTheFingersZoomsInAStepAndPinchingThemZoomsBack) {
  Play([&](const shell::Context&, X11&, unsigned long) -> std::optional<std::string> {
    OnUI<bool>([] { return pinch({1.0, 1.2}); });
    if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "a pinch outwards did not zoom to 110 %";
    OnUI<bool>([] { return pinch({1.0, 0.8}); });
    if (WaitForUI<double>(ZoomLevel, 1.0) != 1.0) return "a pinch inwards did not zoom back";
    return std::nullopt;
  });
}

class Find : public BasicsWindow {};

TEST_F(Find, TheBarCountsTheMatchesSelectsTheFirstAndClosesWithEscape) {
  Play([&](const shell::Context&, X11& user, unsigned long) -> std::optional<std::string> {
    user.Press("f", {"Control_L"});
    user.Type("homework");
    if (WaitForUI<bool>([] { return labelShown("3 совпадения"); }, true) != true)
      return "the find bar never counted 3 matches";
    auto selected = Reports().Wait("selection", Deadline());
    if (!selected) return "find never selected a match";
    if (*selected != "Homework") return "find selected " + selected->dump();
    Screenshot("find.png");
    user.Press("Escape");
    if (WaitForUI<bool>([] { return labelShown("3 совпадения"); }, false) != false)
      return "Escape did not close the find bar";

    // The menus, for the screenshots: the app menu and the View menu.
    user.Press("F10");
    Screenshot("menu-app.png");
    user.Press("Right");
    user.Press("Right");
    Screenshot("menu-view.png");
    user.Press("Escape");
    user.Press("Escape");
    return std::nullopt;
  });
}

class Downloads : public BasicsWindow {};

// The save dialog opens in Downloads with the file's name; the bar says so, with the
// file's name and its two buttons.
TEST_F(Downloads, AnOfferedFileIsSavedUnderItsOwnNameAndOpensFromTheBar) {
  const fs::path saved = f->Downloads / "отчёт №1.txt";
  Play([&](const shell::Context& ctx, X11& user, unsigned long) -> std::optional<std::string> {
    shell::RunScript(ctx, "offerFile()");
    if (auto bad = acceptSaveDialog(user, "the offered file")) return bad;
    if (!waitForFile(saved, "4\n")) return "the offered file never landed";
    const std::string said = "Файл «отчёт №1.txt» сохранён";
    if (WaitForUI<std::string>(downloadBarText, said) != said)
      return "the download bar never said the file was saved";
    Screenshot("download-bar.png");
    auto openButton = settledButtonAt("Открыть");
    if (openButton.first < 0) return "the download bar has no «Открыть»";
    user.ClickAt(openButton.first, openButton.second);
    if (!waitForFile(f->Root / "opened.txt", "txt\n")) return "«Открыть» opened nothing";
    if (ReadFile(f->Root / "opened.txt") != saved.string() + "\n")
      return "«Открыть» opened " + ReadFile(f->Root / "opened.txt");
    if (WaitForUI<std::string>(downloadBarText, "") != "") return "the bar stayed after «Открыть»";
    return std::nullopt;
  });
  // The file was fetched again through the asset handler, with its query.
  EXPECT_EQ(Reports().Get("offer-query").value_or(json()), "week=1");
  EXPECT_EQ(ReadFile(saved), "оценки за неделю: 5, 5, 4\n");
  EXPECT_TRUE(readableByOthers(saved));
  // Nothing but the file: no temporary leftovers.
  EXPECT_EQ(downloaded(), std::vector<std::string>{"отчёт №1.txt"});
}

TEST_F(Downloads, AFileThePageMakesIsSavedAndShownInItsFolder) {
  const fs::path saved = f->Downloads / "заметка.txt";
  Play([&](const shell::Context& ctx, X11& user, unsigned long) -> std::optional<std::string> {
    shell::RunScript(ctx, "saveNote()");
    if (auto bad = acceptSaveDialog(user, "the page's file")) return bad;
    if (!waitForFile(saved, "страницы")) return "the page's file never landed";
    const std::string said = "Файл «заметка.txt» сохранён";
    if (WaitForUI<std::string>(downloadBarText, said) != said)
      return "the download bar never said the page's file was saved";
    auto show = settledButtonAt("Показать в папке");
    if (show.first < 0) return "the download bar has no «Показать в папке»";
    user.ClickAt(show.first, show.second);
    std::unique_ptr<gchar, decltype(&g_free)> uri(
        g_filename_to_uri(saved.c_str(), nullptr, nullptr), g_free);
    if (!Eventually([&] { return fileManager.Shown() == std::vector<std::string>{uri.get()}; },
                    kWait))
      return "«Показать в папке» did not ask the file manager to show the file";
    return std::nullopt;
  });
  EXPECT_EQ(ReadFile(saved), "заметка со страницы");
  EXPECT_TRUE(readableByOthers(saved));
  EXPECT_EQ(downloaded(), std::vector<std::string>{"заметка.txt"});
}

TEST_F(Downloads, AFileTheServiceLacksSaysWhyWithoutButtonsAndGoesByItself) {
  Play([&](const shell::Context& ctx, X11&, unsigned long) -> std::optional<std::string> {
    shell::RunScript(ctx, "offerGone()");
    const std::string gone = "Не удалось скачать «gone.txt»: сервер не отдал файл (ошибка 404)";
    if (WaitForUI<std::string>(downloadBarText, gone) != gone)
      return "the bar never said why the download failed: " +
             OnUI<std::string>(downloadBarText).value_or("");
    if (OnUI<std::pair<int, int>>([] { return buttonAt("Открыть"); })->first >= 0)
      return "a failed download offers «Открыть»";
    if (WaitForUI<std::string>(downloadBarText, "") != "") return "the failure's bar never went";
    return std::nullopt;
  });
  EXPECT_EQ(downloaded(), std::vector<std::string>{});
}

class Printing : public BasicsWindow {};

// The print dialog; the user picks Print to File (no printer is chosen yet), which goes to
// Documents under the page's title.
TEST_F(Printing, WindowPrintPrintsToAFileInDocuments) {
  const fs::path printed = f->Documents / "Основы браузера.pdf";
  Play([&](const shell::Context& ctx, X11& user, unsigned long) -> std::optional<std::string> {
    if (!showsTitle("Основы браузера")) return "the window never showed the page's title";
    shell::RunScript(ctx, "printPage()");
    auto print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
    if (!print) return "window.print() opened no print dialog";
    if (auto bad = chooseFirstPrinter(user)) return bad;
    Screenshot("print-dialog.png");
    user.Press("Return");
    if (!user.WaitForWindowGone(*print, Clock::now() + kWait)) return "the print dialog stayed";
    if (!Reports().Wait("print-returned", Deadline())) return "window.print() never returned";
    if (!waitForFile(printed, "%%EOF\n")) {
      std::string there;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(f->Documents, ec))
        there += " «" + e.path().filename().string() + "»";
      return "nothing was printed to the file; Documents holds" +
             (there.empty() ? " nothing" : there);
    }
    return std::nullopt;
  });
  EXPECT_EQ(ReadFile(printed).substr(0, 5), "%PDF-");
}

TEST_F(Printing, CtrlPOpensThePrintDialogAndEscapeCancelsIt) {
  Play([&](const shell::Context&, X11& user, unsigned long) -> std::optional<std::string> {
    user.Press("p", {"Control_L"});
    auto print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
    if (!print) return "Ctrl+P opened no print dialog";
    user.Focus(*print);
    user.Press("Escape");
    if (!user.WaitForWindowGone(*print, Clock::now() + kWait))
      return "Escape did not cancel printing";
    return std::nullopt;
  });
}

// The dialog belongs to the window; its preview is the page as a PDF, handed to the
// previewer GTK names.
TEST_F(Printing, ThePreviewHandsThePageToThePreviewerAsAPDF) {
  Play([&](const shell::Context&, X11& user, unsigned long) -> std::optional<std::string> {
    user.Press("p", {"Control_L"});
    auto print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
    if (!print) return "Ctrl+P opened no print dialog";
    if (OnUI<bool>(printDialogIsTheWindows) != true)
      return "the print dialog is not a dialog of the window";
    std::pair<int, int> preview{-1, -1};
    Eventually(
        [&] {
          preview = OnUI<std::pair<int, int>>(previewButton).value_or(std::pair{-1, -1});
          return preview.first >= 0;
        },
        kWait);
    if (preview.first < 0) return "the print dialog has no preview button to press";
    Screenshot("print-preview-button.png");
    user.ClickAt(preview.first, preview.second);
    if (!user.WaitForWindowGone(*print, Clock::now() + kWait))
      return "the preview left the dialog open";
    if (!waitForFile(f->Root / "previewed.pdf", "%%EOF\n"))
      return "the previewer never got the page";
    return std::nullopt;
  });
}

class FileChooser : public BasicsWindow {};

TEST_F(FileChooser, AFileInputOpensTheChooserAndTheChosenFileReachesThePage) {
  Play([&](const shell::Context& ctx, X11& user,
           unsigned long window) -> std::optional<std::string> {
    shell::RunScript(ctx, "offerPick()");
    if (!Reports().Wait("pick-ready", Deadline())) return "the page never offered the file input";
    user.Click(window);
    auto open = user.WaitForWindow(kOpenDialog, Clock::now() + kWait);
    if (!open) return "the file input opened no file chooser";
    // Types the file's path, once the dialog takes keys.
    user.Focus(*open);
    if (WaitForUI<bool>([] { return chooserField() != "(inactive)"; }, true) != true)
      return "the file chooser never took the keyboard";
    // A "/" opens the chooser's location field with itself in it; the rest goes there.
    // While it fills in, the field may drop a key or two typed at machine speed: then the
    // path is typed again over the selected text, as a user would.
    user.Type("/");
    if (WaitForUI<std::string>(chooserField, "/") != "/") return "no location field to type in";
    std::optional<std::string> shown;
    for (int attempt = 0; attempt < 3 && shown != f->Upload.string(); ++attempt) {
      user.Press("a", {"Control_L"});
      user.Type(f->Upload.string());
      shown = WaitForUI<std::string>(chooserField, f->Upload.string(), 2s);
    }
    if (shown != f->Upload.string())
      return "the file chooser shows " + shown.value_or("nothing") + " after typing the path";
    // The chooser checks the typed path before it lets it be opened.
    if (WaitForUI<bool>(chooserCanOpen, true) != true) return "the file chooser never allowed Open";
    Screenshot("file-chooser.png");
    user.Press("Return");
    auto picked = Reports().Wait("picked", Deadline());
    if (!picked) return "the chosen file never reached the page";
    if (*picked != json{{"name", "homework.txt"}, {"text", "решение задачи 7"}})
      return "the page got " + picked->dump();
    return std::nullopt;
  });
}

class Spelling : public BasicsWindow {};

// The dictionaries (tens of megabytes) wait for the first field that takes text; the
// spelling library's dictionary modules are loaded with the first of them. Misspelt Russian
// and English words are then marked.
TEST_F(Spelling, DictionariesLoadOnlyOnceAFieldTakesTextAndMarkMisspeltWords) {
  // What another window of this process typed into stays loaded: the ctest entry of its own
  // runs this alone.
  if (spellingLoaded()) GTEST_SKIP() << "an earlier test of this process loaded the dictionaries";
  Play([&](const shell::Context& ctx, X11& user,
           unsigned long window) -> std::optional<std::string> {
    if (spellingLoaded()) return "the spelling dictionaries were loaded before anyone typed";
    shell::RunScript(ctx, "focusNotes()");
    if (!waitForSpelling()) return "a focused text field loaded no spelling dictionaries";
    shell::RunScript(ctx, "spell()");
    auto notes = Reports().Wait("notes", Deadline());
    if (!notes) return "the page never said where its field is";
    if (waitForMarks(user, window, *notes, true) == 0) return "no misspelt word was marked";
    Screenshot("spelling.png");
    return std::nullopt;
  });
}

// Two runs of a child process with the same app id: what the page stored in the first is
// there in the second, kept under the user's data directory. The child's output once it
// ended, and its exit status; bounded in time.
// Both runs on one port: what pages store is kept per origin, and the port is part of it (tests
// of the same user side by side would otherwise take the user's port from each other).
std::pair<std::string, int> runChild(const fs::path& home, const std::string& value,
                                     uint16_t port) {
  Child c(
      {"/proc/self/exe", "--child=Store", "--value=" + value, "--port=" + std::to_string(port)},
      {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string()});
  if (!c.Started()) return {"", -2};
  std::string out = c.ReadAll(kWait);
  auto status = c.WaitExit(Clock::now() + 5s);
  return {out, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

// The line of out that begins with prefix, through its newline; empty without one.
std::string lineOf(const std::string& out, const std::string& prefix) {
  size_t at = out.find(prefix);
  if (at == std::string::npos) return "";
  size_t end = out.find('\n', at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

TEST(BrowserBasics, PageStorageOutlivesTheProcess) {
  ScratchDir scratch("storage");
  const fs::path home = scratch.Path();
  const uint16_t port = UnusedPort();
  auto [out1, status1] = runChild(home, "пятёрка", port);
  ASSERT_NE(status1, -2);
  EXPECT_EQ(lineOf(out1, "found: "), "found: null\n") << out1;
  EXPECT_EQ(status1, 0) << out1;
  auto [out2, status2] = runChild(home, "четвёрка", port);
  ASSERT_NE(status2, -2);
  EXPECT_EQ(lineOf(out2, "found: "), "found: \"пятёрка\"\n") << out2;
  EXPECT_EQ(status2, 0) << out2;
  // Under the app's id, in the data and cache directories the environment named.
  EXPECT_TRUE(fs::is_directory(home / "data" / "ru.vestrel.BasicsTest"));
  EXPECT_TRUE(fs::is_directory(home / "cache" / "ru.vestrel.BasicsTest"));
}

// A word added to the dictionary from the context menu is not marked again, after a restart
// too, and is kept under the app's data folder; a skipped word is skipped for that run only,
// as in a browser.
TEST(BrowserBasics, ADictionaryWordOutlivesTheProcess) {
  ScratchDir scratch("spelling");
  const fs::path home = scratch.Path();
  auto run = [&](const char* phase) {
    Child c(
        {"/proc/self/exe", "--child=Spell", std::string("--value=") + phase},
        {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string()});
    if (!c.Started()) return std::pair<std::string, int>{"", -2};
    std::string out = c.ReadAll(120s);
    auto status = c.WaitExit(Clock::now() + 5s);
    return std::pair{out, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
  };
  auto count = [](const std::string& out, const std::string& line) -> std::pair<long, long> {
    auto at = out.find(line + " learn ");
    if (at == std::string::npos) return {-1, -1};
    long learn = -1, skip = -1;
    std::sscanf(out.c_str() + at + line.size(), " learn %ld skip %ld", &learn, &skip);
    return {learn, skip};
  };
  auto [taught, status1] = run("teach");
  ASSERT_EQ(status1, 0) << taught;
  auto before = count(taught, "before"), after = count(taught, "after");
  EXPECT_GT(before.first, 0) << "the unknown word was never marked\n" << taught;
  EXPECT_GT(before.second, 0) << "the other unknown word was never marked\n" << taught;
  EXPECT_EQ(after.first, 0) << "the added word is still marked\n" << taught;
  EXPECT_EQ(after.second, 0) << "the skipped word is still marked\n" << taught;
  EXPECT_NE(ReadFile(home / "data" / "ru.vestrel.BasicsTest" / "spelling" / "ru_RU.dic")
                .find("Вестрелище"),
            std::string::npos);

  auto [looked, status2] = run("look");
  ASSERT_EQ(status2, 0) << looked;
  auto again = count(looked, "look");
  EXPECT_EQ(again.first, 0) << "the added word is marked after a restart\n" << looked;
  EXPECT_GT(again.second, 0) << "a skipped word stays skipped after a restart\n" << looked;
}

// Without a documents folder in the user's settings (a fresh account, no xdg-user-dirs),
// «Печатать в файл» offers the home folder, never the folder the app was started from (GTK's
// own choice there: under make run, the source checkout).
TEST(BrowserBasics, PrintingToAFileWithoutADocumentsFolderGoesHome) {
  ScratchDir scratch("print-home");
  const fs::path home = scratch.Path() / "home", started = scratch.Path() / "started-here";
  fs::create_directories(home);
  fs::create_directories(started);
  fs::create_directories(scratch.Path() / "config");
  std::ofstream(scratch.Path() / "config" / "user-dirs.dirs") << "# nothing named\n";
  Child c(
      {"/bin/sh", "-c", "cd \"$0\" && exec /proc/$PPID/exe --child=PrintHome", started.string()},
      {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (scratch.Path() / "config").string(),
       "XDG_DATA_HOME=" + (scratch.Path() / "data").string()});
  ASSERT_TRUE(c.Started());
  std::string out = c.ReadAll(120s);
  auto status = c.WaitExit(Clock::now() + 5s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  EXPECT_EQ(ReadFile(home / "Домашнее задание.pdf").substr(0, 5), "%PDF-") << out;
  EXPECT_TRUE(fs::is_empty(started)) << "printed into the folder the app was started from";
}

// What a run of this program as a child is asked (main reads it from the command line).
struct ChildArgs {
  std::string Name;   // the InChild test to run; empty: this is no child
  std::string Value;  // what to store; the spelling phase
  uint16_t Port = 0;
};
ChildArgs& childArgs() {
  static ChildArgs args;
  return args;
}

// The parts the tests above run in a child process; main runs each only as its child.
class InChild : public WindowTest {};

// Reports what the page found in local storage, stores the value, and quits.
TEST_F(InChild, Store) {
  const std::string value = childArgs().Value;
  Window().Title = "storage";
  Window().AppID = "ru.vestrel.BasicsTest";
  Window().OriginPort = childArgs().Port;
  Window().AssetHandler = [this, value](http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    if (r.Target.Path == "/found") {
      Reports().Put("found", body);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(
        "<!doctype html><meta charset=utf-8><script>"
        "const found = JSON.stringify(localStorage.getItem('mark'));"
        "localStorage.setItem('mark', " +
        json(value).dump() +
        ");"
        "fetch('/found', {method: 'POST', body: found});</script>");
  };
  Drive([&](shell::Context) {
    if (auto found = Await("found", "the page never said what it found"))
      std::printf("found: %s\n", found->get<std::string>().c_str());
  });
}

TEST_F(InChild, PrintHome) {
  Window().Title = "print";
  Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/ready") {
      Reports().Put("ready", true);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(
        "<!doctype html><meta charset=utf-8><title>Домашнее задание</title><p>Задача 7"
        "<script>fetch('/ready', {method: 'POST', body: 'true'})</script>");
  };
  DriveSteps([&](shell::Context ctx) -> std::optional<std::string> {
    X11 user;
    if (!user.Connected()) return "no X display";
    if (!Reports().Wait("ready", Deadline())) return "the page never loaded";
    if (!showsTitle("Домашнее задание")) return "the window never showed the page's title";
    shell::RunScript(ctx, "window.print()");
    auto print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
    if (!print) return "no print dialog";
    if (auto bad = chooseFirstPrinter(user)) return bad;
    user.Press("Return");
    if (!user.WaitForWindowGone(*print, Clock::now() + kWait)) return "the dialog stayed";
    const char* home = std::getenv("HOME");
    if (!waitForFile(fs::path(home) / "Домашнее задание.pdf", "%%EOF\n"))
      return "nothing was printed into the home folder";
    return std::nullopt;
  });
}

// Two fields with a word the dictionaries lack; the first is added to the dictionary and
// the second skipped from the context menu in the phase "teach", and both are only looked
// at in the phase "look". Prints how many marker pixels each field shows, before and after.
constexpr const char* kSpellPage = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>spelling</title>
<style>body{margin:20px;background:#fff}
textarea{display:block;font:32px sans-serif;width:400px;height:60px;margin:0 0 30px;border:1px solid #ccc;
padding:8px;color:#000;background:#fff;outline:none;resize:none}</style></head>
<body><textarea id="learn" spellcheck="true"></textarea><textarea id="skip" spellcheck="true"></textarea>
<script>
const post = (path, body) => fetch(path, {method: 'POST', body: JSON.stringify(body)});
window.fill = () => {
  for (const [id, word] of [['learn', 'Вестрелище'], ['skip', 'Задачкино']]) {
    const t = document.getElementById(id);
    t.focus();
    document.execCommand('insertText', false, word + ' ');
  }
  document.activeElement.blur();
  const r = id => document.getElementById(id).getBoundingClientRect();
  post('/rects', {learn: [r('learn').x, r('learn').y, r('learn').width, r('learn').height],
                  skip: [r('skip').x, r('skip').y, r('skip').width, r('skip').height]});
};
window.focusField = id => document.getElementById(id).focus();
post('/ready', true);
</script></body></html>)html";

// Whether a context menu is on the screen.
bool menuShown() {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_MENU(w) && gtk_widget_get_mapped(w)) return true;
  }
  return false;
}

TEST_F(InChild, Spell) {
  const bool teach = childArgs().Value == "teach";
  Window().Title = "spelling";
  Window().AppID = "ru.vestrel.BasicsTest";
  Window().Width = 600;
  Window().Height = 400;
  Window().SpellCheckLanguages = {"ru_RU", "en_US"};
  Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    if (r.Target.Path == "/ready") {
      Reports().Put("ready", true);
      return;
    }
    if (r.Target.Path == "/rects") {
      Reports().Put("rects", json::parse(body, nullptr, false));
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kSpellPage);
  };
  DriveSteps([&](shell::Context ctx) -> std::optional<std::string> {
    X11 user;
    if (!user.Connected()) return "no X display";
    auto window = user.WaitForWindow("spelling", Clock::now() + kWait);
    if (!window) return "the window never appeared";
    if (!Reports().Wait("ready", Deadline())) return "the page never loaded";
    user.Focus(*window);
    shell::RunScript(ctx, "focusField('learn')");
    if (!waitForSpelling()) return "a focused text field loaded no spelling dictionaries";
    shell::RunScript(ctx, "fill()");
    auto rects = Reports().Wait("rects", Deadline());
    if (!rects) return "the page never said where its fields are";
    if (!teach) {
      // The sentinel: the skipped word, typed after the added one, is marked again; by then
      // the added one would be too.
      size_t skip = waitForMarks(user, *window, (*rects)["skip"], true);
      size_t learn = waitForMarks(user, *window, (*rects)["learn"], false, 0s);
      std::printf("look learn %zu skip %zu\n", learn, skip);
      return std::nullopt;
    }
    size_t learnBefore = waitForMarks(user, *window, (*rects)["learn"], true);
    size_t skipBefore = waitForMarks(user, *window, (*rects)["skip"], true);
    Screenshot("spelling-before.png");
    // A right click on each word, then the menu's item for it.
    auto [vx, vy] = webViewOffset();
    for (auto [id, item] :
         {std::pair{"learn", "Добавить в словарь"}, std::pair{"skip", "Пропустить слово"}}) {
      const json& box = (*rects)[id];
      auto [sx, sy] =
          user.OnScreen(*window, vx + box[0].get<int>() + 40, vy + box[1].get<int>() + 28);
      user.ClickAt(sx, sy, 3);
      std::pair<std::pair<int, int>, bool> found{{-1, -1}, false};
      WaitUntil(Clock::now() + kWait, [&, item = std::string(item)] {
        found = OnUI<std::pair<std::pair<int, int>, bool>>([&] {
                  return menuItemAt(item);
                }).value_or(found);
        return found.first.first >= 0;
      });
      if (found.first.first < 0) return std::string("the context menu has no ") + item;
      Screenshot(std::string("spelling-menu-") + id + ".png");
      if (!found.second) return std::string(item) + " is greyed out";
      // A menu takes no click in the first moments after it popped up (so that the release
      // of the button that opened it chooses nothing); nothing tells when that has passed.
      std::this_thread::sleep_for(300ms);
      user.ClickAt(found.first.first, found.first.second);
      if (WaitForUI<bool>(menuShown, false) != false)
        return std::string("the context menu stayed after ") + item;
    }
    std::printf("before learn %zu skip %zu\n", learnBefore, skipBefore);
    std::printf("after learn %zu skip %zu\n", waitForMarks(user, *window, (*rects)["learn"], false),
                waitForMarks(user, *window, (*rects)["skip"], false));
    Screenshot("spelling-after.png");
    return std::nullopt;
  });
}

}  // namespace
}  // namespace vestrel::e2e

// A run as a child of the tests above (--child=NAME [--value=V] [--port=N]) runs that
// child's part alone; any other run leaves the children's parts out.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& child = vestrel::e2e::childArgs();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--child=")) child.Name = arg.substr(8);
    if (arg.starts_with("--value=")) child.Value = arg.substr(8);
    if (arg.starts_with("--port=")) child.Port = static_cast<uint16_t>(std::atoi(argv[i] + 7));
  }
  std::string filter = GTEST_FLAG_GET(filter);
  if (!child.Name.empty()) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    filter = "InChild." + child.Name;
  } else {
    filter += filter.find('-') == std::string::npos ? "-InChild.*" : ":InChild.*";
  }
  GTEST_FLAG_SET(filter, filter);
  // Saved files follow the umask; this one is the usual desktop's.
  ::umask(022);
  return RUN_ALL_TESTS();
}
