// Back, forward and reload, the shell's error page, the context menu, a link the desktop
// cannot open, the About box, SVG sprites and the window's memory across restarts, in a real
// window, one behaviour a test, each in a window of its own. ctest runs this under ru_RU.UTF-8
// through no-gtk-warnings.sh, which fails the run on any warning GTK or GLib prints. The
// fixture's driver plays the user through XTest.
//
// Set PERCH_E2E_SCREENSHOTS=<dir> to keep screenshots.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/assets.h"
#include "platform/http/status.h"
#include "platform/shell/shell.h"
#include "platform/shell/texts.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/gate.h"
#include "tests/support/gtk_ui.h"
#include "tests/support/proc.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait.h"
#include "tests/support/window_test.h"
#include "tests/support/x11.h"

// Last: Xlib's macros (None, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace vestrel::e2e {
namespace {

using namespace vestrel::testing;
namespace fs = std::filesystem;
using nlohmann::json;
constexpr auto kWait = kUIWait;
constexpr const char* kTitle = "Вестрел — окно";
constexpr const char* kFailingLink = "https://127.0.0.1:47601/signin?port=4242";

std::string viewURI() {
  WebKitWebView* v = TheWebView();
  const char* uri = v ? webkit_web_view_get_uri(v) : nullptr;
  return uri ? uri : "";
}

bool loaded() {
  WebKitWebView* v = TheWebView();
  return v && !webkit_web_view_is_loading(v);
}

// A menu item of the menu bar by its label: {found, sensitive, shortcut as GTK names it}.
struct MenuItem {
  bool Found = false, Sensitive = false;
  std::string Shortcut;
};
MenuItem menuItem(const std::string& label) {
  MenuItem item;
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_MENU_ITEM(w)) continue;
    // The menu bar's menus are not inside the window: walk into them.
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w));
    if (!sub) continue;
    std::vector<GtkWidget*> inner;
    WidgetsOf(sub, inner);
    for (GtkWidget* i : inner) {
      if (!GTK_IS_MENU_ITEM(i)) continue;
      const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(i));
      if (!l || label != l) continue;
      item.Found = true;
      item.Sensitive = gtk_widget_is_sensitive(i);
      // What its label shows: the item's one visible accelerator, as GtkAccelLabel finds it.
      GList* closures = gtk_widget_list_accel_closures(i);
      for (GList* c = closures; c && item.Shortcut.empty(); c = c->next) {
        auto* closure = static_cast<GClosure*>(c->data);
        GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
        GtkAccelKey* key =
            group ? gtk_accel_group_find(
                        group,
                        [](GtkAccelKey*, GClosure* cl, gpointer d) -> gboolean { return cl == d; },
                        closure)
                  : nullptr;
        if (key && (key->accel_flags & GTK_ACCEL_VISIBLE)) {
          gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
          item.Shortcut = name;
          g_free(name);
        }
      }
      g_list_free(closures);
    }
  }
  return item;
}

// The labels of the context menu on the screen, or nothing while none is shown.
std::vector<std::string> contextMenuLabels() {
  std::vector<std::string> labels;
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_MENU(w) || !gtk_widget_get_mapped(w)) continue;
    if (GTK_IS_MENU_BAR(gtk_menu_get_attach_widget(GTK_MENU(w)))) continue;
    std::vector<GtkWidget*> inner;
    WidgetsOf(w, inner);
    for (GtkWidget* i : inner) {
      if (!GTK_IS_MENU_ITEM(i) || GTK_IS_SEPARATOR_MENU_ITEM(i) || !gtk_widget_get_visible(i))
        continue;
      const char* l = gtk_menu_item_get_label(GTK_MENU_ITEM(i));
      if (l) labels.emplace_back(l);
    }
  }
  return labels;
}

bool labelShown(const std::string& text) {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) && text == gtk_label_get_text(GTK_LABEL(w)))
      return true;
  }
  return false;
}

std::string entryShown() {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_ENTRY(w) && gtk_widget_get_mapped(w) && !GTK_IS_SEARCH_ENTRY(w))
      return gtk_entry_get_text(GTK_ENTRY(w));
  }
  return "";
}

// Where on the screen a point of the page is, at zoom 1.
std::pair<int, int> pageToScreen(int x, int y) {
  WebKitWebView* v = TheWebView();
  if (!v || !gtk_widget_get_window(GTK_WIDGET(v))) return {-1, -1};
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(v));
  int tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(v), top, x, y, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + tx, oy + ty};
}

// A point of the menu bar right of its last menu, where only its background shows.
std::pair<int, int> menuBarBackground() {
  for (GtkWidget* w : AllWidgets()) {
    if (!GTK_IS_MENU_BAR(w) || !gtk_widget_get_window(w)) continue;
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    GtkWidget* top = gtk_widget_get_toplevel(w);
    int tx = 0, ty = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(w, top, a.width - 20, a.height / 2, &tx, &ty);
    gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
    return {ox + tx, oy + ty};
  }
  return {-1, -1};
}

bool hasLatinLetter(const std::string& s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  }
  return false;
}

constexpr const char* kHome = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Главная</title>
<style>body{font:18px sans-serif;margin:0;background:#fbf6ee}
#notes{position:fixed;left:40px;top:200px;width:320px;height:90px}
#signin{position:fixed;left:40px;top:330px;font-size:24px}</style></head>
<body><h1>Главная</h1>
<p><a id="next" href="/b">Дальше</a> <a id="signin" href="https://127.0.0.1:47601/signin?port=4242" target="_blank">Войти</a></p>
<svg width="24" height="24" aria-hidden="true"><use href="/assets/icons.svg#i3"/></svg>
<textarea id="notes"></textarea>
</body></html>)html";

constexpr const char* kSecond = R"html(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Вторая</title></head>
<body><h1>Вторая страница</h1></body></html>)html";

constexpr const char* kSprite = R"svg(<svg xmlns="http://www.w3.org/2000/svg">
<symbol id="i3" viewBox="0 0 10 10"><circle cx="5" cy="5" r="5" fill="#c33"/></symbol></svg>)svg";

// No browser anywhere: the system's shared data without its applications, so the mime
// database, icons and schemas stay but no program handles https.
void noBrowser(const fs::path& root) {
  fs::create_directories(root / "share");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share", ec)) {
    if (e.path().filename() != "applications")
      fs::create_directory_symlink(e.path(), root / "share" / e.path().filename(), ec);
  }
  ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::unsetenv("BROWSER");
}

// Puts the environment back as it was, for the tests that follow.
class SavedEnv {
 public:
  explicit SavedEnv(std::vector<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A window of the service's two pages and its sprite, on a desktop without a browser, with
// an About box. The desktop is set once for all the tests of this process: GLib reads the
// data folders once, at its first look.
class WindowBasics : public WindowTest {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir("window");
    env_ = new SavedEnv(
        {"XDG_DATA_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "BROWSER"});
    noBrowser(scratch_->Path());
  }
  static void TearDownTestSuite() {
    delete env_;
    delete scratch_;
  }

  void SetUp() override {
    Window().Title = kTitle;
    Window().Width = 1000;
    Window().Height = 700;
    Window().Background = {251, 246, 238, 255};
    Window().About.Title = "Вестрел";
    Window().About.Message = "Помощник";
    Window().About.Version = "0.9.1";
    Window().About.Website = "https://vestrel.ru/";
    Window().About.Support = "support@vestrel.ru";
    Window().About.License = "Проприетарная лицензия.";
    Window().OnOpenExternalFailed = [this](const std::string& url, const std::string&) {
      std::lock_guard lock(failedMu_);
      failedLinks_.push_back(url);
    };
    Window().AssetHandler = [this](http::ResponseWriter& w, http::Request& r) {
      const std::string& p = r.Target.Path;
      Asked(r);
      if (p.starts_with("/assets/")) Reports().Put("asset", r.RequestURI);
      if (p == "/" || p == "/b") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        (void)w.Write(p == "/" ? kHome : kSecond);
      } else if (r.RequestURI == "/assets/icons.svg") {
        w.Header().Set("Content-Type", "image/svg+xml");
        (void)w.Write(kSprite);
      } else {
        http::NotFound(w);
      }
    };
  }
  void TearDown() override {
    // Without an app id nothing of the window is kept.
    EXPECT_FALSE(fs::exists(scratch_->Path() / "state"));
  }

  std::vector<std::string> FailedLinks() {
    std::lock_guard lock(failedMu_);
    return failedLinks_;
  }

  static std::string Ours(const std::string& path) { return std::string(shell::kOrigin) + path; }
  // Whether the view shows path of our origin before the deadline; records missing if not.
  bool Shows(const std::string& path, const std::string& missing) {
    if (WaitForUI<std::string>(viewURI, Ours(path)) == Ours(path)) return true;
    Fail(missing);
    return false;
  }
  // Whether the page in view has finished loading; records missing if not. A key pressed
  // during a load may be lost in it, or a reload merge into it.
  bool Settled(const std::string& missing) {
    if (WaitForUI<bool>(loaded, true) == true) return true;
    Fail(missing);
    return false;
  }
  // The window, with the start page shown in it and the pointer and focus on it.
  std::optional<unsigned long> StartPage(X11& user) {
    auto window = user.Connected() ? user.WaitForWindow(kTitle, Deadline()) : std::nullopt;
    if (!window) {
      Fail(user.Connected() ? "the window never appeared" : "no X display");
      return std::nullopt;
    }
    if (!AwaitAsked("/", 1, "the start page was never asked for")) return std::nullopt;
    if (!Shows("/", "the start page never showed")) return std::nullopt;
    if (!Settled("the start page never finished loading")) return std::nullopt;
    user.Focus(*window);
    return window;
  }

 private:
  static inline ScratchDir* scratch_ = nullptr;
  static inline SavedEnv* env_ = nullptr;
  std::mutex failedMu_;
  std::vector<std::string> failedLinks_;
};

// Nowhere to go yet: back and forward are greyed out, reload is not; each shows its key.
TEST_F(WindowBasics, BackForwardAndReloadShowTheirKeysAndGreyOutWithNowhereToGo) {
  Drive([&](shell::Context) {
    X11 user;
    if (!StartPage(user)) return;
    auto back = OnUI<MenuItem>([] { return menuItem("Назад"); }).value_or(MenuItem{});
    auto forward = OnUI<MenuItem>([] { return menuItem("Вперёд"); }).value_or(MenuItem{});
    auto reload = OnUI<MenuItem>([] { return menuItem("Обновить"); }).value_or(MenuItem{});
    if (!back.Found || !forward.Found || !reload.Found)
      return Fail("the «Вид» menu lacks history items");
    if (back.Sensitive || forward.Sensitive)
      return Fail("back or forward is offered with no history");
    if (!reload.Sensitive) return Fail("reload is greyed out");
    if (back.Shortcut != "<Alt>Left") return Fail("«Назад» shows " + back.Shortcut);
    if (forward.Shortcut != "<Alt>Right") return Fail("«Вперёд» shows " + forward.Shortcut);
    if (reload.Shortcut != "F5") return Fail("«Обновить» shows " + reload.Shortcut);
  });
}

// The window's colour reaches the menu bar (a comma in the CSS under ru_RU left it grey).
TEST_F(WindowBasics, TheMenuBarIsInTheWindowsColour) {
  Drive([&](shell::Context) {
    X11 user;
    if (!StartPage(user)) return;
    auto [bx, by] = OnUI<std::pair<int, int>>(menuBarBackground).value_or(std::pair{-1, -1});
    if (bx < 0) return Fail("no menu bar on the screen");
    uint32_t bar = user.Pixel(bx, by);
    if (bar != 0xFBF6EE) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%06X", bar);
      return Fail(std::string("the menu bar is #") + hex + ", not the window's #FBF6EE");
    }
    Screenshot("window-ru.png");
  });
}

TEST_F(WindowBasics, AnSVGSpritesFragmentStaysInThePage) {
  Drive([&](shell::Context) {
    auto asset = Await("asset", "the sprite was never asked for");
    if (asset && *asset != "/assets/icons.svg")
      Fail("the sprite was asked for as " + asset->dump());
  });
}

TEST_F(WindowBasics, TheTextFieldsContextMenuSpeaksRussian) {
  Drive([&](shell::Context) {
    X11 user;
    if (!StartPage(user)) return;
    auto [fx, fy] = OnUI<std::pair<int, int>>([] {
                      return pageToScreen(100, 240);
                    }).value_or(std::pair{-1, -1});
    user.ClickAt(fx, fy, 1);
    user.ClickAt(fx, fy, 3);
    std::vector<std::string> labels;
    WaitUntil(
        Deadline(),
        [&] {
          labels = OnUI<std::vector<std::string>>(contextMenuLabels).value_or(labels);
          return !labels.empty();
        },
        std::chrono::milliseconds(50));
    if (labels.empty()) return Fail("no context menu on the text field");
    Screenshot("context-menu-ru.png");
    std::string all;
    for (const auto& l : labels) all += "«" + l + "» ";
    for (const auto& l : labels) {
      if (hasLatinLetter(l)) return Fail("an English item in the context menu: " + all);
    }
    for (const char* want : {"Вставить", "Выделить всё", "Вставить эмодзи"}) {
      if (std::find(labels.begin(), labels.end(), want) == labels.end())
        return Fail(std::string("the context menu lacks «") + want + "»: " + all);
    }
    user.Press("Escape");
  });
}

// Back and forward through keys and mouse buttons, each offered once there is somewhere to go.
TEST_F(WindowBasics, BackAndForwardByKeysAndMouseButtons) {
  Drive([&](shell::Context ctx) {
    X11 user;
    auto window = StartPage(user);
    if (!window) return;
    shell::RunScript(ctx, "location.href = '/b'");
    if (!Shows("/b", "the second page never showed")) return;
    if (WaitForUI<bool>([] { return menuItem("Назад").Sensitive; }, true) != true)
      return Fail("«Назад» stayed greyed out with a page to go back to");
    user.Focus(*window);
    if (!Settled("the second page never finished loading")) return;
    user.Press("Left", {"Alt_L"});
    if (!Shows("/", "Alt+Left did not go back")) return;
    if (WaitForUI<bool>([] { return menuItem("Вперёд").Sensitive; }, true) != true)
      return Fail("«Вперёд» stayed greyed out after going back");
    if (!Settled("the start page never finished loading")) return;
    user.Press("Right", {"Alt_L"});
    if (!Shows("/b", "Alt+Right did not go forward")) return;
    auto [cx, cy] = OnUI<std::pair<int, int>>([] {
                      return pageToScreen(300, 120);
                    }).value_or(std::pair{-1, -1});
    if (!Settled("the second page never finished loading")) return;
    user.ClickAt(cx, cy, 8);
    if (!Shows("/", "the mouse's back button did not go back")) return;
    if (!Settled("the start page never finished loading")) return;
    user.ClickAt(cx, cy, 9);
    Shows("/b", "the mouse's forward button did not go forward");
  });
}

TEST_F(WindowBasics, EachReloadKeyAsksTheServiceAgain) {
  Drive([&](shell::Context) {
    X11 user;
    if (!StartPage(user)) return;
    struct Key {
      const char* key;
      std::vector<const char*> mods;
      const char* name;
    } keys[] = {{"F5", {}, "F5"},
                {"r", {"Control_L"}, "Ctrl+R"},
                {"r", {"Control_L", "Shift_L"}, "Ctrl+Shift+R"},
                {"F5", {"Shift_L"}, "Shift+F5"}};
    for (const auto& k : keys) {
      if (!Settled("the page never finished loading")) return;
      int before = TimesAsked("/");
      user.Press(k.key, k.mods);
      if (!AwaitAsked("/", before + 1, std::string(k.name) + " did not reload")) return;
    }
  });
}

// The shell's own error page: the keyboard reaches its button, which leads home.
TEST_F(WindowBasics, TheErrorPagesButtonLeadsHomeByKeyboard) {
  Drive([&](shell::Context ctx) {
    X11 user;
    auto window = StartPage(user);
    if (!window) return;
    shell::RunScript(ctx, "location.href = '/missing/'");
    if (!Shows("/missing/", "the missing page never showed")) return;
    if (!Settled("the error page never finished loading")) return;
    Screenshot("not-found-ru.png");
    int homes = TimesAsked("/");
    user.Focus(*window);
    user.Press("Tab");
    user.Press("Return");
    if (!AwaitAsked("/", homes + 1, "Tab and Enter on «На главную» did not lead home")) return;
    Shows("/", "«На главную» did not show the start page");
  });
}

// A link the desktop cannot open (the test's environment names no browser): the user is
// told so and given the link, in a dialog of the window, and the app is told.
TEST_F(WindowBasics, ALinkTheDesktopCannotOpenIsGivenToTheUserToCopy) {
  Drive([&](shell::Context ctx) {
    X11 user;
    auto window = StartPage(user);
    if (!window) return;
    shell::RunScript(ctx, "document.getElementById('signin').click()");
    auto dialog = user.WaitForWindow("Не удалось открыть ссылку", Deadline());
    if (!dialog) return Fail("no dialog when the link could not be opened");
    if (WaitForUI<std::string>(entryShown, kFailingLink) != kFailingLink)
      return Fail("the dialog does not offer the link");
    if (auto problem = DialogProblem(user, *dialog, *window); !problem.empty())
      return Fail("the link dialog: " + problem);
    Screenshot("link-failed-ru.png");
    if (FailedLinks() != std::vector<std::string>{kFailingLink})
      return Fail("the app was not told");
    user.Focus(*dialog);
    user.Press("Escape");
    if (!user.WaitForWindowGone("Не удалось открыть ссылку", Deadline())) Fail("the dialog stayed");
  });
}

// Once what the link was for has happened another way (a sign-in finished in a browser the
// user copied it to), the app closes its dialog; the dialogs of other links stay.
TEST_F(WindowBasics, TheAppClosesTheDialogOfALinkWhoseWorkIsDone) {
  Drive([&](shell::Context ctx) {
    X11 user;
    if (!StartPage(user)) return;
    shell::RunScript(ctx, "document.getElementById('signin').click()");
    if (!user.WaitForWindow("Не удалось открыть ссылку", Deadline()))
      return Fail("no dialog when the link could not be opened");
    shell::CloseLinkDialogs(ctx, [](const std::string& link) { return link != kFailingLink; });
    // A round trip through the UI thread, which ran the call before it.
    if (WaitForUI<std::string>(entryShown, kFailingLink) != kFailingLink)
      return Fail("the dialog of another link was closed");
    shell::CloseLinkDialogs(ctx, [](const std::string& link) { return link == kFailingLink; });
    if (!user.WaitForWindowGone("Не удалось открыть ссылку", Deadline()))
      Fail("the dialog stayed after what it was for had happened");
  });
}

// About, chosen from the menu (the item activated as a click on it would): version, site,
// support, licence, in a dialog of the window.
TEST_F(WindowBasics, TheAboutBoxGivesVersionSiteSupportAndLicence) {
  Drive([&](shell::Context) {
    X11 user;
    auto window = StartPage(user);
    if (!window) return;
    OnUI<bool>([] {
      for (GtkWidget* w : AllWidgets()) {
        GtkWidget* sub =
            GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) : nullptr;
        if (!sub) continue;
        std::vector<GtkWidget*> inner;
        WidgetsOf(sub, inner);
        for (GtkWidget* i : inner) {
          const char* l = GTK_IS_MENU_ITEM(i) ? gtk_menu_item_get_label(GTK_MENU_ITEM(i)) : nullptr;
          if (l && std::string_view(l) == "О программе") {
            gtk_menu_item_activate(GTK_MENU_ITEM(i));
            return true;
          }
        }
      }
      return false;
    });
    auto about = user.WaitForWindow("О программе", Deadline());
    if (!about) return Fail("«О программе» opened no About box");
    if (auto problem = DialogProblem(user, *about, *window); !problem.empty())
      return Fail("the About box: " + problem);
    for (const char* want : {"Версия 0.9.1", "Сайт: vestrel.ru", "Поддержка: support@vestrel.ru",
                             "Проприетарная лицензия."}) {
      if (WaitForUI<bool>([want] { return labelShown(want); }, true) != true)
        return Fail(std::string("the About box lacks «") + want + "»");
    }
    Screenshot("about-ru.png");
    user.Focus(*about);
    user.Press("Escape");
    if (!user.WaitForWindowGone("О программе", Deadline())) Fail("the About box stayed");
  });
}

// A page on its way shows a thin bar in the app's accent colour: the start page (an empty
// window looks hung) and a later page alike; once the page is there, the bar is gone. The
// pages here wait for the test, so the bar's half second of grace always runs out first.
bool loadingBarShown() {
  for (GtkWidget* w : AllWidgets()) {
    if (GTK_IS_PROGRESS_BAR(w) && gtk_widget_get_mapped(w)) return true;
  }
  return false;
}

TEST_F(WindowBasics, ShowsThatAPageIsOnItsWay) {
  constexpr uint32_t kAccent = 0xD0601F;
  Gate startPage, secondPage;
  Window().Width = 800;
  Window().Height = 500;
  Window().Accent = {0xD0, 0x60, 0x1F, 255};
  Window().AssetHandler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path != "/" && r.Target.Path != "/second") return http::NotFound(w);
    (void)(r.Target.Path == "/" ? startPage : secondPage).WaitOpen(kWait);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write("<!doctype html><meta charset=utf-8><title>t</title><h1>Страница</h1>");
  };
  Drive([&](shell::Context ctx) {
    [&] {
      X11 user;
      auto window = user.WaitForWindow(kTitle, Deadline());
      if (!window) return Fail("the window never appeared");
      for (Gate* gate : {&startPage, &secondPage}) {
        const char* which = gate == &startPage ? "the start page" : "a later page";
        if (WaitForUI<bool>(loadingBarShown, true) != true)
          return Fail(std::string("no bar while ") + which + " was on its way");
        // Drawn in the accent colour (the bar pulses, so it is looked for a while).
        bool coloured =
            WaitUntil(Deadline(), [&] { return CountColour(user.Capture(*window), kAccent) > 0; });
        if (gate == &startPage) Screenshot("loading-start.png");
        if (!coloured) return Fail(std::string("the bar is not in the accent colour: ") + which);
        gate->Open();
        if (WaitForUI<bool>(loadingBarShown, false) != false)
          return Fail(std::string("the bar stayed once ") + which + " was there");
        if (gate == &startPage) {
          if (!Settled("the start page never finished loading")) return;
          shell::RunScript(ctx, "location.href = '/second'");
        }
      }
      if (!WaitUntil(Deadline(), [&] { return CountColour(user.Capture(*window), kAccent) == 0; }))
        Fail("the bar's colour stayed on the page");
    }();
    // Nothing waits for the gates once the window closes.
    startPage.Open();
    secondPage.Open();
  });
}

// The page's processes of this test, whatever other tests run beside it.
std::vector<pid_t> pageProcesses() {
  return PageProcesses(::getpid());
}

std::string viewTitle() {
  const char* title = TheWebView() ? webkit_web_view_get_title(TheWebView()) : nullptr;
  return title ? title : "";
}

// The page's process killed (as a crash or the out-of-memory killer would end it): the
// first time the page comes back by itself; killed again soon after, the shell's own page
// says so and its «Перезагрузить» brings the page back.
TEST_F(WindowBasics, APageWhoseProcessEndsTwiceGetsTheShellsOwnPage) {
  Window().Width = 800;
  Window().Height = 500;
  Window().DiagnosticLogPath = "/tmp/kelvane-desktop.log";
  std::vector<std::string> ended;  // on the UI thread; read once the window is gone
  Window().OnPageProcessEnded = [&](const std::string& what) { ended.push_back(what); };
  Drive([&](shell::Context ctx) {
    X11 user;
    if (!user.WaitForWindow(kTitle, Deadline())) return Fail("the window never appeared");
    std::vector<pid_t> killed;
    for (int round = 1; round <= 2; ++round) {
      if (WaitForUI<std::string>(viewTitle, "Главная") != "Главная")
        return Fail("the start page never showed (round " + std::to_string(round) + ")");
      if (!Settled("the start page never finished")) return;
      std::vector<pid_t> pids;
      WaitUntil(Deadline(), [&] {
        pids = pageProcesses();
        std::erase_if(pids, [&](pid_t p) {
          return std::find(killed.begin(), killed.end(), p) != killed.end();
        });
        return !pids.empty();
      });
      if (pids.empty()) return Fail("no page process to kill");
      int homes = TimesAsked("/");
      for (pid_t p : pids) ::kill(p, SIGKILL);
      killed.insert(killed.end(), pids.begin(), pids.end());
      if (round == 1 &&
          !AwaitAsked("/", homes + 1, "the page was not reloaded after its process ended"))
        return;
    }
    if (WaitForUI<std::string>(viewTitle, shell::texts::kPageEndedTitle) !=
        shell::texts::kPageEndedTitle)
      return Fail("the shell's page did not show when the process ended again");
    if (!Settled("the shell's page never finished")) return;
    Screenshot("page-process-ended-ru.png");
    int homes = TimesAsked("/");
    shell::RunScript(ctx, "document.querySelector('a.home').click()");
    if (!AwaitAsked("/", homes + 1, "«Перезагрузить» did not load the page")) return;
    if (WaitForUI<std::string>(viewTitle, "Главная") != "Главная")
      Fail("the page did not come back");
  });
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NE(ended[0].find("reloading"), std::string::npos) << ended[0];
  EXPECT_NE(ended[1].find("again"), std::string::npos) << ended[1];
}

// The window's memory across restarts: a child process shows the window; this process
// plays the user on it and reads what it kept.
// One line of the child's output; bounded in time.
std::string readLine(Child& c) {
  return c.ReadLine(kWait).value_or("");
}

int stop(Child& c) {
  return Child::Code(c.Kill(SIGTERM, std::chrono::seconds(30)));
}

constexpr const char* kMemoryTitle = "Вестрел — память";
constexpr const char* kMemoryApp = "ru.vestrel.WindowTest";

bool waitForFile(const fs::path& p, const std::function<bool(const json&)>& ok) {
  return Eventually(
      [&] {
        auto j = json::parse(ReadFile(p), nullptr, false);
        return !j.is_discarded() && ok(j);
      },
      kWait);
}

// The window is a child process's each time; this process only plays the user on it.
TEST(WindowMemory, RemembersSizeMaximisedAndZoomAcrossRestarts) {
  ScratchDir scratch("memory");
  const fs::path root = scratch.Path();
  const fs::path file = root / kMemoryApp / "window.json";
  X11 user;
  ASSERT_TRUE(user.Connected());

  // First start: defaults. The user zooms in twice and makes the window larger.
  {
    Child c({"/proc/self/exe", "--remember"}, {"XDG_STATE_HOME=" + root.string()});
    ASSERT_TRUE(c.Started());
    EXPECT_EQ(readLine(c), "zoom=1");
    auto w = user.WaitForWindow(kMemoryTitle, Clock::now() + kWait);
    ASSERT_TRUE(w);
    user.Focus(*w);
    user.Press("plus", {"Control_L"});
    user.Press("plus", {"Control_L"});
    XResizeWindow(static_cast<Display*>(user.Display()), *w, 1200, 800);
    XSync(static_cast<Display*>(user.Display()), False);
    EXPECT_TRUE(waitForFile(file, [](const json& j) {
      return j.value("zoom", 0.0) == 1.25 && j.value("width", 0) == 1200 &&
             j.value("height", 0) == 800;
    })) << ReadFile(file);
    EXPECT_EQ(stop(c), 0);
  }
  auto kept = json::parse(ReadFile(file), nullptr, false);
  EXPECT_EQ(kept, (json{{"width", 1200}, {"height", 800}, {"maximised", false}, {"zoom", 1.25}}));
  // Written whole and renamed into place: nothing else beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1);

  // Second start: as it was left.
  {
    Child c({"/proc/self/exe", "--remember"}, {"XDG_STATE_HOME=" + root.string()});
    ASSERT_TRUE(c.Started());
    EXPECT_EQ(readLine(c), "zoom=1.25");
    auto w = user.WaitForWindow(kMemoryTitle, Clock::now() + kWait);
    ASSERT_TRUE(w);
    EXPECT_EQ(user.Size(*w), (std::pair{1200, 800}));
    EXPECT_EQ(stop(c), 0);
  }

  // A broken file: the defaults, and a start like any other.
  std::ofstream(file, std::ios::trunc) << "{\"width\": 12";
  int defaultHeight = 0;
  {
    Child c({"/proc/self/exe", "--remember"}, {"XDG_STATE_HOME=" + root.string()});
    ASSERT_TRUE(c.Started());
    EXPECT_EQ(readLine(c), "zoom=1");
    auto w = user.WaitForWindow(kMemoryTitle, Clock::now() + kWait);
    ASSERT_TRUE(w);
    auto [width, height] = user.Size(*w);
    EXPECT_EQ(width, 900);
    EXPECT_GT(height, 600);  // the page's 600 and the menu bar
    defaultHeight = height;
    EXPECT_EQ(stop(c), 0);
  }
  EXPECT_GT(defaultHeight, 0);

  // A size from a larger screen than this 1920×1080 one, maximised: clamped, and the window
  // asks to open maximised.
  std::ofstream(file, std::ios::trunc)
      << R"({"width": 5000, "height": 4000, "maximised": true, "zoom": 1.5})";
  {
    Child c({"/proc/self/exe", "--remember"}, {"XDG_STATE_HOME=" + root.string()});
    ASSERT_TRUE(c.Started());
    EXPECT_EQ(readLine(c), "zoom=1.5");
    auto w = user.WaitForWindow(kMemoryTitle, Clock::now() + kWait);
    ASSERT_TRUE(w);
    auto [width, height] = user.Size(*w);
    EXPECT_LE(width, 1920);
    EXPECT_LE(height, 1080);
    auto state = user.WMState(*w);
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ"), state.end());
    EXPECT_EQ(stop(c), 0);
  }
}

// The child: a window with an app id; prints the zoom it opened with once the page loaded,
// then waits for SIGTERM.
int rememberMain() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  shell::Options o;
  o.Title = kMemoryTitle;
  o.AppID = kMemoryApp;
  o.Width = 900;
  o.Height = 600;
  o.AssetHandler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path == "/loaded") {
      g_idle_add(
          [](gpointer) {
            double z = ZoomLevel();
            char buf[32];
            std::snprintf(buf, sizeof buf, "%g", z);
            std::string text = buf;
            for (char& ch : text) {
              if (ch == ',') ch = '.';  // this line is ours, not under test
            }
            std::printf("zoom=%s\n", text.c_str());
            return G_SOURCE_REMOVE;
          },
          nullptr);
      return;
    }
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(
        "<!doctype html><meta charset=utf-8><h1>Память</h1>"
        "<script>fetch('/loaded')</script>");
  };
  auto r = shell::Run(std::move(o));
  return r ? 0 : 1;
}

// The app's own offline page in the window, for the screen reader check
// (a11y-offline-page.sh): a real page, served the way the app serves it, whatever else runs
// on this machine.
int offlinePageMain() {
  shell::Options o;
  o.Title = "Вестрел";
  o.Background = {251, 246, 238, 255};
  o.AssetHandler = [](http::ResponseWriter& w, http::Request& r) {
    if (r.Target.Path != "/") return http::NotFound(w);
    for (const auto& f : desktop::embeddedAssets()) {
      if (f.name == "frontend/dist/index.html") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        (void)w.Write(f.data);
        return;
      }
    }
    http::NotFound(w);
  };
  auto r = shell::Run(std::move(o));
  if (!r) std::fprintf(stderr, "%s\n", r.error().Message().c_str());
  return r ? 0 : 1;
}

}  // namespace
}  // namespace vestrel::e2e

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--remember") return vestrel::e2e::rememberMain();
  if (argc == 2 && std::string_view(argv[1]) == "--offline-page")
    return vestrel::e2e::offlinePageMain();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
