// The browser basics of the shell in a real window: zoom keys, find in page, printing to a
// file through the print dialog, downloads through the save dialog into the Downloads
// folder the user's settings name, the file chooser of a file input, and page storage that
// outlives the process. A driver thread plays the user through XTest; every wait is bounded.
//
// Set PERCH_E2E_SCREENSHOTS=<dir> to keep screenshots of the menus and dialogs.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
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
#include "tests/support/x11.h"

#include <gtk/gtkunixprint.h>

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
namespace fs = std::filesystem;
using nlohmann::json;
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

// buttonAt once the button has stopped moving (the bar slides in).
std::pair<int, int> settledButtonAt(const std::string& label) {
  std::pair<int, int> last{-1, -1};
  for (auto deadline = Clock::now() + kWait; Clock::now() < deadline;) {
    auto now = OnUI<std::pair<int, int>>([&] { return buttonAt(label); }).value_or(last);
    if (now.first >= 0 && now == last) return now;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return {-1, -1};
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
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(p, ec) && ReadFile(p).ends_with(tail)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool spellingLoaded() {
  return ReadFile("/proc/self/maps").find("/enchant-2/") != std::string::npos;
}

bool waitFor(const std::function<bool()>& pred) {
  auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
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
window.spell = () => document.execCommand('insertText', false, 'Превед, ашибка и helo wrold ');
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

std::optional<std::string> drive(Journal& journal, const shell::Context& ctx, const Folders& f) {
  X11 user;
  if (!user.Connected()) return "no X display";
  auto window = user.WaitForWindow(kTitle, Clock::now() + kWait);
  if (!window) return "the window never appeared";
  if (!journal.Wait("ready", Clock::now() + kWait)) return "the page never loaded";
  user.Focus(*window);

  // Zoom: in twice (Ctrl++ and Ctrl+=), out once, reset.
  user.Press("plus", {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "Ctrl++ did not zoom to 110 %";
  user.Press("equal", {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.25) != 1.25) return "Ctrl+= did not zoom to 125 %";
  user.Press("minus", {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "Ctrl+- did not zoom back to 110 %";
  user.Press("0", {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.0) != 1.0) return "Ctrl+0 did not reset the zoom";

  // The wheel with Ctrl held zooms in the same steps; without it, it scrolls and zooms nothing.
  user.Wheel(2, {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.25) != 1.25)
    return "Ctrl + two wheel notches did not zoom to 125 %";
  user.Wheel(-1, {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "Ctrl + a notch back did not zoom to 110 %";
  user.Wheel(-3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (OnUI<double>(ZoomLevel) != 1.1) return "the wheel without Ctrl changed the zoom";
  user.Press("0", {"Control_L"});
  if (WaitForUI<double>(ZoomLevel, 1.0) != 1.0) return "Ctrl+0 did not reset the wheel's zoom";

  // A touchpad's pinch, as GTK reports one (Xvfb has no touchpad: the toolkit's events are
  // made here): spreading the fingers zooms in a step, pinching them in a step out of it.
  OnUI<bool>([] { return pinch({1.0, 1.2}); });
  if (WaitForUI<double>(ZoomLevel, 1.1) != 1.1) return "a pinch outwards did not zoom to 110 %";
  OnUI<bool>([] { return pinch({1.0, 0.8}); });
  if (WaitForUI<double>(ZoomLevel, 1.0) != 1.0) return "a pinch inwards did not zoom back";

  // Find in page: the bar counts the matches, the page's selection is the first of them.
  user.Press("f", {"Control_L"});
  user.Type("homework");
  if (WaitForUI<bool>([] { return labelShown("3 совпадения"); }, true) != true)
    return "the find bar never counted 3 matches";
  auto selected = journal.Wait("selection", Clock::now() + kWait);
  if (!selected) return "find never selected a match";
  journal.Put("found", *selected);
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

  // A file the service offers: the save dialog opens in Downloads with the file's name.
  shell::RunScript(ctx, "offerFile()");
  auto save = user.WaitForWindow(kSaveDialog, Clock::now() + kWait);
  if (!save) return "no save dialog for the offered file";
  Screenshot("save-dialog.png");
  user.Focus(*save);
  user.Press("Return");
  if (!user.WaitForWindowGone(*save, Clock::now() + kWait)) return "the save dialog stayed";
  if (!waitForFile(f.Downloads / "отчёт №1.txt", "4\n")) return "the offered file never landed";
  // The bar says so, with the file's name and its two buttons.
  const std::string saved = "Файл «отчёт №1.txt» сохранён";
  if (WaitForUI<std::string>(downloadBarText, saved) != saved)
    return "the download bar never said the file was saved";
  Screenshot("download-bar.png");
  auto openButton = settledButtonAt("Открыть");
  if (openButton.first < 0) return "the download bar has no «Открыть»";
  user.ClickAt(openButton.first, openButton.second);
  if (!waitForFile(f.Root / "opened.txt", "txt\n")) return "«Открыть» opened nothing";
  if (ReadFile(f.Root / "opened.txt") != (f.Downloads / "отчёт №1.txt").string() + "\n")
    return "«Открыть» opened " + ReadFile(f.Root / "opened.txt");
  if (WaitForUI<std::string>(downloadBarText, "") != "") return "the bar stayed after «Открыть»";

  // A file the page makes itself (a blob), the same way.
  shell::RunScript(ctx, "saveNote()");
  save = user.WaitForWindow(kSaveDialog, Clock::now() + kWait);
  if (!save) return "no save dialog for the page's file";
  user.Focus(*save);
  user.Press("Return");
  if (!user.WaitForWindowGone(*save, Clock::now() + kWait)) return "the second save dialog stayed";
  if (!waitForFile(f.Downloads / "заметка.txt", "страницы")) return "the page's file never landed";
  const std::string note = "Файл «заметка.txt» сохранён";
  if (WaitForUI<std::string>(downloadBarText, note) != note)
    return "the download bar never said the page's file was saved";
  auto show = settledButtonAt("Показать в папке");
  if (show.first < 0) return "the download bar has no «Показать в папке»";
  user.ClickAt(show.first, show.second);
  std::unique_ptr<gchar, decltype(&g_free)> noteURI(
      g_filename_to_uri((f.Downloads / "заметка.txt").c_str(), nullptr, nullptr), g_free);
  if (!waitFor([&] { return fileManager.Shown() == std::vector<std::string>{noteURI.get()}; }))
    return "«Показать в папке» did not ask the file manager to show the file";

  // A file the service does not have: the bar says why, without the buttons, and goes by
  // itself.
  user.Focus(*window);
  shell::RunScript(ctx, "offerGone()");
  const std::string gone = "Не удалось скачать «gone.txt»: сервер не отдал файл (ошибка 404)";
  if (WaitForUI<std::string>(downloadBarText, gone) != gone)
    return "the bar never said why the download failed: " +
           OnUI<std::string>(downloadBarText).value_or("");
  if (OnUI<std::pair<int, int>>([] { return buttonAt("Открыть"); })->first >= 0)
    return "a failed download offers «Открыть»";
  if (WaitForUI<std::string>(downloadBarText, "") != "") return "the failure's bar never went";

  // window.print(): the print dialog; printed to a file in Documents.
  shell::RunScript(ctx, "printPage()");
  auto print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
  if (!print) return "window.print() opened no print dialog";
  // No printer is chosen yet: the user picks Print to File.
  std::pair<int, int> row{-1, -1};
  for (auto deadline = Clock::now() + kWait; row.first < 0 && Clock::now() < deadline;) {
    row = OnUI<std::pair<int, int>>(firstPrinterRow).value_or(std::pair{-1, -1});
    if (row.first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (row.first < 0) return "the print dialog listed no printer";
  user.ClickAt(row.first, row.second);
  if (WaitForUI<bool>(printerChosen, true) != true) return "the print dialog never allowed Print";
  Screenshot("print-dialog.png");
  user.Press("Return");
  if (!user.WaitForWindowGone(*print, Clock::now() + kWait)) return "the print dialog stayed";
  if (!journal.Wait("print-returned", Clock::now() + kWait)) return "window.print() never returned";
  if (!waitForFile(f.Documents / "Основы браузера.pdf", "%%EOF\n"))
    return "nothing was printed to the file";

  // Ctrl+P opens it too; Escape cancels without printing.
  user.Focus(*window);
  user.Press("p", {"Control_L"});
  print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
  if (!print) return "Ctrl+P opened no print dialog";
  user.Focus(*print);
  user.Press("Escape");
  if (!user.WaitForWindowGone(*print, Clock::now() + kWait))
    return "Escape did not cancel printing";

  // The dialog's preview: the page as a PDF, handed to the previewer GTK names.
  user.Focus(*window);
  user.Press("p", {"Control_L"});
  print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
  if (!print) return "Ctrl+P opened no print dialog the second time";
  if (OnUI<bool>(printDialogIsTheWindows) != true)
    return "the print dialog is not a dialog of the window";
  std::pair<int, int> preview{-1, -1};
  for (auto deadline = Clock::now() + kWait; preview.first < 0 && Clock::now() < deadline;) {
    preview = OnUI<std::pair<int, int>>(previewButton).value_or(std::pair{-1, -1});
    if (preview.first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (preview.first < 0) return "the print dialog has no preview button to press";
  Screenshot("print-preview-button.png");
  user.ClickAt(preview.first, preview.second);
  if (!user.WaitForWindowGone(*print, Clock::now() + kWait))
    return "the preview left the dialog open";
  if (!waitForFile(f.Root / "previewed.pdf", "%%EOF\n")) return "the previewer never got the page";

  // A file input opens the system file chooser; the chosen file reaches the page.
  shell::RunScript(ctx, "offerPick()");
  if (!journal.Wait("pick-ready", Clock::now() + kWait))
    return "the page never offered the file input";
  user.Click(*window);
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
  for (int attempt = 0; attempt < 3 && shown != f.Upload.string(); ++attempt) {
    user.Press("a", {"Control_L"});
    user.Type(f.Upload.string());
    shown = WaitForUI<std::string>(chooserField, f.Upload.string(), std::chrono::seconds(2));
  }
  if (shown != f.Upload.string())
    return "the file chooser shows " + shown.value_or("nothing") + " after typing the path";
  // The chooser checks the typed path before it lets it be opened.
  if (WaitForUI<bool>(chooserCanOpen, true) != true) return "the file chooser never allowed Open";
  Screenshot("file-chooser.png");
  user.Press("Return");
  if (!journal.Wait("picked", Clock::now() + kWait))
    return "the chosen file never reached the page";

  // Spell checking, for the screenshot: misspelt Russian and English words. The dictionaries
  // (tens of megabytes) wait for the first field that takes text; the spelling library's
  // dictionary modules are loaded with the first of them.
  if (spellingLoaded()) return "the spelling dictionaries were loaded before anyone typed";
  shell::RunScript(ctx, "focusNotes()");
  if (!waitFor(spellingLoaded)) return "a focused text field loaded no spelling dictionaries";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shell::RunScript(ctx, "spell()");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Screenshot("spelling.png");
  return std::nullopt;
}

TEST(BrowserBasics, InTheWindow) {
  // Saved files follow the umask; this one is the usual desktop's.
  ::umask(022);
  Folders f = makeFolders();
  Journal journal;
  std::thread driver;
  std::optional<std::string> failed;

  shell::Options o;
  o.Title = kTitle;
  o.Width = 1000;
  o.Height = 700;
  o.Background = {251, 246, 238, 255};
  o.SpellCheckLanguages = {"ru_RU", "en_US"};
  o.AssetHandler = pageHandler(journal);
  o.OnStartup = [&](shell::Context ctx) {
    // GTK's previewer (a PDF viewer) stands in as a copy of what it was given.
    std::string command = "/bin/cp %f " + (f.Root / "previewed.pdf").string();
    OnUI<bool>([command] {
      fileManager.Start();
      g_object_set(gtk_settings_get_default(), "gtk-print-preview-command", command.c_str(),
                   nullptr);
      return true;
    });
    driver = std::thread([&, ctx] {
      failed = drive(journal, ctx, f);
      ::kill(::getpid(), SIGTERM);  // ends the window, also with a dialog still open
    });
  };
  auto ran = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_FALSE(failed) << *failed;

  EXPECT_EQ(journal.Wait("found", Clock::now() + kWait).value_or(json()), "Homework");
  // The file was fetched again through the asset handler, with its query.
  EXPECT_EQ(journal.Wait("offer-query", Clock::now() + kWait).value_or(json()), "week=1");
  EXPECT_EQ(ReadFile(f.Downloads / "отчёт №1.txt"), "оценки за неделю: 5, 5, 4\n");
  EXPECT_EQ(ReadFile(f.Downloads / "заметка.txt"), "заметка со страницы");
  // Readable by others as under a browser, whichever way the file came.
  for (const char* name : {"отчёт №1.txt", "заметка.txt"}) {
    std::error_code ec;
    EXPECT_EQ(fs::status(f.Downloads / name, ec).permissions() & fs::perms::mask, fs::perms(0644))
        << name;
  }
  // Nothing but the two files: no temporary leftovers.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(f.Downloads)) ++files;
  EXPECT_EQ(files, 2);
  EXPECT_EQ(ReadFile(f.Documents / "Основы браузера.pdf").substr(0, 5), "%PDF-");
  EXPECT_EQ(journal.Wait("picked", Clock::now() + kWait).value_or(json()),
            (json{{"name", "homework.txt"}, {"text", "решение задачи 7"}}));
  fs::remove_all(f.Root);
}

// Two runs of a child process with the same app id: what the page stored in the first is
// there in the second, kept under the user's data directory. The child's output once it
// ended, and its exit status; bounded in time.
// Both runs on one port: what pages store is kept per origin, and the port is part of it (tests
// of the same user side by side would otherwise take the user's port from each other).
std::pair<std::string, int> runChild(const fs::path& home, const std::string& value,
                                     uint16_t port) {
  Child c(
      {"/proc/self/exe", "--store=" + value, "--port=" + std::to_string(port)},
      {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string()});
  if (!c.Started()) return {"", -2};
  std::string out = c.ReadAll(kWait);
  auto status = c.WaitExit(Clock::now() + std::chrono::seconds(5));
  return {out, status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1};
}

TEST(BrowserBasics, PageStorageOutlivesTheProcess) {
  ScratchDir scratch("storage");
  const fs::path home = scratch.Path();
  const uint16_t port = UnusedPort();
  auto [out1, status1] = runChild(home, "пятёрка", port);
  ASSERT_NE(status1, -2);
  EXPECT_EQ(out1, "found: null\n");
  EXPECT_EQ(status1, 0);
  auto [out2, status2] = runChild(home, "четвёрка", port);
  ASSERT_NE(status2, -2);
  EXPECT_EQ(out2, "found: \"пятёрка\"\n");
  EXPECT_EQ(status2, 0);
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
        {"/proc/self/exe", std::string("--spell=") + phase},
        {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
         "XDG_CONFIG_HOME=" + (home / "config").string()});
    if (!c.Started()) return std::pair<std::string, int>{"", -2};
    std::string out = c.ReadAll(std::chrono::seconds(120));
    auto status = c.WaitExit(Clock::now() + std::chrono::seconds(5));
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

// The child: reports what the page found in local storage, stores value, and quits.
int storeMain(const std::string& value, uint16_t port) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  shell::Options o;
  o.Title = "storage";
  o.AppID = "ru.vestrel.BasicsTest";
  o.OriginPort = port;
  o.AssetHandler = [value](http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    if (r.Target.Path == "/found") {
      std::printf("found: %s\n", body.c_str());
      ::kill(::getpid(), SIGTERM);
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
  auto r = shell::Run(std::move(o));
  return r ? 0 : 1;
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
  Child c({"/bin/sh", "-c", "cd \"$0\" && exec /proc/$PPID/exe --print-home", started.string()},
          {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (scratch.Path() / "config").string(),
           "XDG_DATA_HOME=" + (scratch.Path() / "data").string()});
  ASSERT_TRUE(c.Started());
  std::string out = c.ReadAll(std::chrono::seconds(120));
  auto status = c.WaitExit(Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
  EXPECT_EQ(ReadFile(home / "Домашнее задание.pdf").substr(0, 5), "%PDF-") << out;
  EXPECT_TRUE(fs::is_empty(started)) << "printed into the folder the app was started from";
}

int printHomeMain() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Journal journal;
  std::thread driver;
  std::optional<std::string> failed;
  shell::Options o;
  o.Title = "print";
  o.AssetHandler = [&journal](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/ready") {
      journal.Put("ready", true);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(
        "<!doctype html><meta charset=utf-8><title>Домашнее задание</title><p>Задача 7"
        "<script>fetch('/ready', {method: 'POST', body: 'true'})</script>");
  };
  o.OnStartup = [&](shell::Context ctx) {
    driver = std::thread([&, ctx] {
      failed = [&]() -> std::optional<std::string> {
        X11 user;
        if (!user.Connected()) return "no X display";
        if (!journal.Wait("ready", Clock::now() + kWait)) return "the page never loaded";
        const std::string title = "Домашнее задание";
        if (WaitForUI<std::string>(
                [] {
                  const char* t = TheWebView() ? webkit_web_view_get_title(TheWebView()) : nullptr;
                  return std::string(t ? t : "");
                },
                title) != title)
          return "the window never showed the page's title";
        shell::RunScript(ctx, "window.print()");
        auto print = user.WaitForWindow(kPrintDialog, Clock::now() + kWait);
        if (!print) return "no print dialog";
        std::pair<int, int> row{-1, -1};
        for (auto deadline = Clock::now() + kWait; row.first < 0 && Clock::now() < deadline;) {
          row = OnUI<std::pair<int, int>>(firstPrinterRow).value_or(std::pair{-1, -1});
          if (row.first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (row.first < 0) return "the print dialog listed no printer";
        user.ClickAt(row.first, row.second);
        if (WaitForUI<bool>(printerChosen, true) != true) return "Print never became possible";
        user.Press("Return");
        if (!user.WaitForWindowGone(*print, Clock::now() + kWait)) return "the dialog stayed";
        const char* home = std::getenv("HOME");
        if (!waitForFile(fs::path(home) / "Домашнее задание.pdf", "%%EOF\n"))
          return "nothing was printed into the home folder";
        return std::nullopt;
      }();
      ::kill(::getpid(), SIGTERM);
    });
  };
  auto r = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  if (failed) std::printf("failed: %s\n", failed->c_str());
  return r && !failed ? 0 : 1;
}

// The spelling test's child: two fields with a word the dictionaries lack; the first is
// added to the dictionary and the second skipped from the context menu on the first run
// ("--spell=teach"), and both are only looked at on the second ("--spell=look"). Prints how
// many marker pixels each field shows, before and after.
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

std::optional<std::string> spellDrive(Journal& journal, const shell::Context& ctx, bool teach) {
  X11 user;
  if (!user.Connected()) return "no X display";
  auto window = user.WaitForWindow("spelling", Clock::now() + kWait);
  if (!window) return "the window never appeared";
  if (!journal.Wait("ready", Clock::now() + kWait)) return "the page never loaded";
  user.Focus(*window);
  shell::RunScript(ctx, "focusField('learn')");
  if (!waitFor(spellingLoaded)) return "a focused text field loaded no spelling dictionaries";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  shell::RunScript(ctx, "fill()");
  auto rects = journal.Wait("rects", Clock::now() + kWait);
  if (!rects) return "the page never said where its fields are";
  auto [vx, vy] = OnUI<std::pair<int, int>>([] {
                    GtkWidget* v = GTK_WIDGET(TheWebView());
                    int x = 0, y = 0;
                    gtk_widget_translate_coordinates(v, gtk_widget_get_toplevel(v), 0, 0, &x, &y);
                    return std::pair{x, y};
                  }).value_or(std::pair{0, 0});
  auto box = [&, vx = vx, vy = vy](const char* id) {
    json r = (*rects)[id];
    return std::array<int, 4>{vx + r[0].get<int>(), vy + r[1].get<int>(), r[2].get<int>(),
                              r[3].get<int>()};
  };
  auto marks = [&](const char* id) {
    auto b = box(id);
    return markerPixels(user.Capture(*window), b[0], b[1], b[2], b[3]);
  };
  // The markers come a moment after the text.
  auto waitMarks = [&](const char* id, bool want) {
    size_t n = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
      n = marks(id);
      if ((n > 0) == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return n;
  };
  if (!teach) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("look learn %zu skip %zu\n", marks("learn"), waitMarks("skip", true));
    return std::nullopt;
  }
  size_t learnBefore = waitMarks("learn", true), skipBefore = waitMarks("skip", true);
  Screenshot("spelling-before.png");
  // A right click on each word, then the menu's item for it.
  for (auto [id, item] :
       {std::pair{"learn", "Добавить в словарь"}, std::pair{"skip", "Пропустить слово"}}) {
    auto b = box(id);
    auto [sx, sy] = user.OnScreen(*window, b[0] + 40, b[1] + 28);
    user.ClickAt(sx, sy, 3);
    std::pair<std::pair<int, int>, bool> found{{-1, -1}, false};
    for (auto deadline = Clock::now() + kWait; found.first.first < 0 && Clock::now() < deadline;) {
      found = OnUI<std::pair<std::pair<int, int>, bool>>([item = std::string(item)] {
                return menuItemAt(item);
              }).value_or(found);
      if (found.first.first < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (found.first.first < 0) return std::string("the context menu has no ") + item;
    Screenshot(std::string("spelling-menu-") + id + ".png");
    if (!found.second) return std::string(item) + " is greyed out";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    user.ClickAt(found.first.first, found.first.second);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf("before learn %zu skip %zu\n", learnBefore, skipBefore);
  std::printf("after learn %zu skip %zu\n", waitMarks("learn", false), waitMarks("skip", false));
  Screenshot("spelling-after.png");
  return std::nullopt;
}

int spellMain(bool teach) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  Journal journal;
  std::thread driver;
  std::optional<std::string> failed;
  shell::Options o;
  o.Title = "spelling";
  o.AppID = "ru.vestrel.BasicsTest";
  o.Width = 600;
  o.Height = 400;
  o.SpellCheckLanguages = {"ru_RU", "en_US"};
  o.AssetHandler = [&journal](http::ResponseWriter& w, http::Request& r) {
    std::string body = r.Body ? http::ReadAll(*r.Body).value_or("") : "";
    if (r.Target.Path == "/ready") {
      journal.Put("ready", true);
      return;
    }
    if (r.Target.Path == "/rects") {
      journal.Put("rects", json::parse(body, nullptr, false));
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kSpellPage);
  };
  o.OnStartup = [&](shell::Context ctx) {
    driver = std::thread([&, ctx] {
      failed = spellDrive(journal, ctx, teach);
      ::kill(::getpid(), SIGTERM);
    });
  };
  auto r = shell::Run(std::move(o));
  if (driver.joinable()) driver.join();
  if (failed) std::printf("failed: %s\n", failed->c_str());
  return r && !failed ? 0 : 1;
}

}  // namespace
}  // namespace vestrel::e2e

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--print-home") {
    return vestrel::e2e::printHomeMain();
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--spell=teach" ||
                    std::string_view(argv[1]) == "--spell=look")) {
    return vestrel::e2e::spellMain(std::string_view(argv[1]) == "--spell=teach");
  }
  if (argc == 3 && std::string_view(argv[1]).starts_with("--store=")) {
    return vestrel::e2e::storeMain(std::string(argv[1] + 8),
                                   static_cast<uint16_t>(std::atoi(argv[2] + 7)));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
