// The browser basics of the shell in a real window: zoom keys, find in page, printing to a
// file through the print dialog, downloads through the save dialog into the Downloads
// folder the user's settings name, the file chooser of a file input, and page storage that
// outlives the process. A driver thread plays the user through XTest; every wait is bounded.
//
// Set PERCH_E2E_SCREENSHOTS=<dir> to keep screenshots of the menus and dialogs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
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
<p><a id="offer" href="/files/report?week=1">Скачать отчёт</a></p>
<textarea id="notes" rows="3" cols="40" spellcheck="true"></textarea>
<input type="file" id="pick">
<script>
const report = (key, value) => fetch('/report', {method: 'POST', body: JSON.stringify({key, value})});
document.addEventListener('selectionchange', () => {
  const text = String(getSelection());
  if (text) report('selection', text);
});
window.offerFile = () => document.getElementById('offer').click();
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

  // A file the page makes itself (a blob), the same way.
  shell::RunScript(ctx, "saveNote()");
  save = user.WaitForWindow(kSaveDialog, Clock::now() + kWait);
  if (!save) return "no save dialog for the page's file";
  user.Focus(*save);
  user.Press("Return");
  if (!user.WaitForWindowGone(*save, Clock::now() + kWait)) return "the second save dialog stayed";
  if (!waitForFile(f.Downloads / "заметка.txt", "страницы")) return "the page's file never landed";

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

}  // namespace
}  // namespace vestrel::e2e

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with("--store=")) {
    return vestrel::e2e::storeMain(std::string(argv[1] + 8),
                                   static_cast<uint16_t>(std::atoi(argv[2] + 7)));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
