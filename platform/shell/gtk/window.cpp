// The window: the menus of menu.h rendered as GTK menus, the About box, the colours that
// keep the first paint from flashing white, and raising it to the front.

#include "platform/shell/gtk/window.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <system_error>
#include <utility>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/shell/format.h"
#include "platform/shell/gtk/browser.h"
#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/gtk/download_bar.h"
#include "platform/shell/gtk/external.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/history.h"
#include "platform/shell/gtk/loading.h"
#include "platform/shell/gtk/paste.h"
#include "platform/shell/gtk/permissions.h"
#include "platform/shell/gtk/printing.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/gtk/window_state.h"
#include "platform/shell/log.h"
#include "platform/shell/menu.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {
namespace {

GObjectPtr<GdkPixbuf> decodePNG(const std::string& png) {
  if (png.empty()) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  GError* raw = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                    png.size(), &raw);
  GErrorPtr writeError(raw);
  raw = nullptr;
  ok = gdk_pixbuf_loader_close(loader.get(), &raw) && ok;
  GErrorPtr closeError(raw);
  if (!ok) {
    GError* e = writeError ? writeError.get() : closeError.get();
    Logf("icon is not a PNG image: %s", e ? e->message : "?");
    return nullptr;
  }
  return Ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

GObjectPtr<GdkPixbuf> scaled(GdkPixbuf* image, int size) {
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR));
}

// Window managers want a few small sizes; a full-size app icon would travel to the X
// server as a multi-megabyte property.
IconSizes iconSizes(const std::string& png) {
  IconSizes sizes;
  auto image = decodePNG(png);
  if (!image) return sizes;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    if (auto one = scaled(image.get(), size)) sizes.push_back(std::move(one));
  }
  return sizes;
}

void setIcon(GtkWindow* window, const IconSizes& sizes) {
  if (sizes.empty()) return;
  GList* list = nullptr;
  for (const auto& one : sizes) list = g_list_append(list, one.get());
  gtk_window_set_icon_list(window, list);
  g_list_free(list);
}

void applyBackground(GtkWidget* window, Color c) {
  std::string css = ".perch-window { background-color: " + CSSColor(c) + "; }";
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                            GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(gtk_widget_get_style_context(window), "perch-window");
}

// The About box's contents, kept on the window (its icon: the window's when it names none).
constexpr const char* kAboutKey = "perch-about";

void showAbout(State& state);

struct MenuAction {
  Command Act;
  State* Target;  // the window and its menus go before the state does
};

void edit(State& s, const char* command) {
  if (s.View) webkit_web_view_execute_editing_command(s.View, command);
}

void perform(State& s, Command command) {
  switch (command) {
    case Command::About:
      return showAbout(s);
    case Command::Print:
      return Print(s);
    case Command::ResetPermissions:
      return ResetPermissions(s);
    case Command::Quit:
      return s.Quit();
    case Command::Undo:
      return edit(s, WEBKIT_EDITING_COMMAND_UNDO);
    case Command::Redo:
      return edit(s, WEBKIT_EDITING_COMMAND_REDO);
    case Command::Cut:
      return edit(s, WEBKIT_EDITING_COMMAND_CUT);
    case Command::Copy:
      return edit(s, WEBKIT_EDITING_COMMAND_COPY);
    case Command::Paste:
      return PasteFromClipboard(s);
    case Command::SelectAll:
      return edit(s, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Command::Find:
      return ShowFindBar(s);
    case Command::Back:
      return GoBack(s);
    case Command::Forward:
      return GoForward(s);
    case Command::Reload:
      return Reload(s, false);
    case Command::ReloadBypassingCache:
      return Reload(s, true);
    case Command::ZoomIn:
      return ZoomIn(s);
    case Command::ZoomOut:
      return ZoomOut(s);
    case Command::ZoomReset:
      return ZoomReset(s);
    case Command::Minimise:
      if (s.Window) gtk_window_iconify(s.Window);
      return;
    case Command::Maximise:
      if (!s.Window) return;
      if (gtk_window_is_maximized(s.Window)) {
        gtk_window_unmaximize(s.Window);
      } else {
        gtk_window_maximize(s.Window);
      }
      return;
    case Command::Close:
      if (s.Window) gtk_window_close(s.Window);
      return;
  }
}

GdkModifierType modifiers(uint8_t mods) {
  int m = 0;
  if (mods & kControl) m |= GDK_CONTROL_MASK;
  if (mods & kShift) m |= GDK_SHIFT_MASK;
  if (mods & kAlt) m |= GDK_MOD1_MASK;
  return GdkModifierType(m);
}

guint keyval(const Key& key) {
  guint v = gdk_keyval_from_name(std::string(key.Name).c_str());
  if (v == GDK_KEY_VoidSymbol || v == 0) {
    Logf("no key named %.*s", static_cast<int>(key.Name.size()), key.Name.data());
  }
  return v;
}

GtkWidget* addItem(GtkWidget* menu, const MenuItem& entry, GtkAccelGroup* accel, State* state) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.Label).c_str());
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* a = static_cast<MenuAction*>(data);
        perform(*a->Target, a->Act);
      }),
      new MenuAction{entry.Action, state},
      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
  for (size_t at = 0; at < entry.Keys.size(); ++at) {
    const Key& key = entry.Keys[at];
    if (entry.PageKeys) {
      // Only shown: the key stays the web view's, so the page still sees it.
      if (at == 0) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), keyval(key),
                                  modifiers(key.Modifiers));
      }
      continue;
    }
    gtk_widget_add_accelerator(item, "activate", accel, keyval(key), modifiers(key.Modifiers),
                               at == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags(0));
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The menu bar, and in parts the history items.
GtkWidget* buildMenus(State* state, GtkAccelGroup* accel, const std::string& title,
                      WindowParts& parts) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Menu& menu : MainMenus(title)) {
    GtkWidget* top = gtk_menu_item_new_with_label(std::string(menu.Label).c_str());
    GtkWidget* items = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    for (const MenuItem& entry : menu.Items) {
      if (entry.Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(items), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = addItem(items, entry, accel, state);
      if (entry.Action == Command::Back) parts.BackItem = item;
      if (entry.Action == Command::Forward) parts.ForwardItem = item;
    }
  }
  return bar;
}

GtkWidget* leftLabel(const char* markup) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 50);
  return label;
}

// Links of the About box go through the shell like any other, so a desktop without a
// browser or mail program still shows the address to copy.
gboolean onAboutLink(GtkLabel*, gchar* uri, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->Closed) OpenWithDesktop(*state, uri);
  return TRUE;
}

void addAboutDetails(State& state, const AboutBox& about, GtkWidget* box) {
  if (!about.Version.empty()) {
    GCharPtr text(g_markup_printf_escaped("%s %s", texts::kVersion, about.Version.c_str()));
    gtk_box_pack_start(GTK_BOX(box), leftLabel(text.get()), FALSE, FALSE, 0);
  }
  auto link = [&](const char* caption, const std::string& uri, const std::string& shown) {
    GCharPtr text(
        g_markup_printf_escaped("%s: <a href=\"%s\">%s</a>", caption, uri.c_str(), shown.c_str()));
    GtkWidget* label = leftLabel(text.get());
    g_signal_connect(label, "activate-link", G_CALLBACK(onAboutLink), &state);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  };
  if (!about.Website.empty()) {
    link(texts::kWebsite, about.Website, texts::ShownWebsite(about.Website));
  }
  if (!about.Support.empty()) link(texts::kSupport, "mailto:" + about.Support, about.Support);
  if (!about.License.empty()) {
    GCharPtr text(g_markup_printf_escaped("<small>%s</small>", about.License.c_str()));
    gtk_box_pack_start(GTK_BOX(box), leftLabel(text.get()), FALSE, FALSE, 0);
  }
}

// A page's fullscreen (a video's, a drawing's) fills the screen with the page alone, as in a
// browser: the menu bar goes while it lasts. WebKit itself makes the window fullscreen and
// leaves it on Esc.
gboolean onEnterFullscreen(WebKitWebView*, gpointer bar) {
  gtk_widget_hide(GTK_WIDGET(bar));
  return FALSE;
}
gboolean onLeaveFullscreen(WebKitWebView*, gpointer bar) {
  gtk_widget_show(GTK_WIDGET(bar));
  return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window stays until the loop has ended; Run closes it then.
  static_cast<State*>(data)->Quit();
  return TRUE;
}

void showAbout(State& state) {
  if (!state.Window) return;
  const auto* kept =
      static_cast<const AboutBox*>(g_object_get_data(G_OBJECT(state.Window), kAboutKey));
  if (!kept) return;
  const AboutBox& about = *kept;
  GtkDialog* dialog = NewDialog(state.Window, texts::kAboutTitle, {{texts::kOK, GTK_RESPONSE_OK}});
  GtkWidget* content = gtk_dialog_get_content_area(dialog);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(row), 18);

  auto icon = decodePNG(about.IconPNG);
  if (icon) {
    auto small = scaled(icon.get(), 96);
    gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(small.get()), FALSE, FALSE, 0);
  }
  GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  const std::string& title = about.Title.empty() ? state.Title : about.Title;
  GCharPtr heading(
      g_markup_printf_escaped("<span size=\"large\" weight=\"bold\">%s</span>", title.c_str()));
  GtkWidget* head = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(head), heading.get());
  gtk_label_set_xalign(GTK_LABEL(head), 0);
  gtk_box_pack_start(GTK_BOX(texts), head, FALSE, FALSE, 0);
  GtkWidget* message = gtk_label_new(about.Message.c_str());
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 50);
  gtk_label_set_selectable(GTK_LABEL(message), TRUE);
  gtk_box_pack_start(GTK_BOX(texts), message, FALSE, FALSE, 0);
  addAboutDetails(state, about, texts);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);

  OnResponse(dialog);
  // Selectable text would otherwise start out selected.
  ShowDialog(dialog, GTK_RESPONSE_OK);
}

}  // namespace

std::future<IconSizes> PrepareWindowIcon(std::string png) {
  // Decoding a full-size PNG and scaling it seven times takes tens of milliseconds that
  // the window, and the page load that starts after it, should not wait for.
  // std::async takes a copy of the work, so the work is still whole if no thread is had.
  auto make = [png = std::move(png)] { return iconSizes(png); };
  try {
    return std::async(std::launch::async, make);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(make));
  }
}

WindowParts BuildWindow(const std::shared_ptr<State>& state, const Options& options,
                        GtkWidget* view, const IconSizes& icon) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, options.Title.c_str());
  setIcon(window, icon);
  auto* about = new AboutBox(options.About);
  if (about->IconPNG.empty()) about->IconPNG = options.IconPNG;
  g_object_set_data_full(G_OBJECT(widget), kAboutKey, about,
                         [](gpointer d) { delete static_cast<AboutBox*>(d); });
  applyBackground(widget, options.Background);
  gtk_window_set_resizable(window, options.Resizable);
  gtk_window_set_decorated(window, !options.Frameless);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  g_object_unref(accel);  // the window keeps it

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  WindowParts parts{window, nullptr, nullptr, nullptr};
  GtkWidget* bar = buildMenus(state.get(), accel, options.Title, parts);
  parts.MenuBar = bar;
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), BuildFindBar(state), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), WithLoadingBar(view, options.Accent), TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), BuildDownloadBar(state), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(widget), box);

  gtk_widget_show_all(box);
  int barHeight = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &barHeight);

  // Sizes are the page's: the minimum sits on the view, so the window cannot be made
  // smaller than it plus the menu bar, and the initial size adds the menu bar's height.
  // Neither may exceed the work area: a minimum larger than a small screen's would push a
  // maximised window's bottom (and the page's) past the screen's edge.
  ScreenRoom room = RoomFor(window);
  int roomWidth = room.Width > 0 ? room.Width : G_MAXINT;
  int roomHeight = room.Height > 0 ? std::max(room.Height - barHeight, 1) : G_MAXINT;
  int minWidth = std::min(options.MinWidth, roomWidth);
  int minHeight = std::min(options.MinHeight, roomHeight);
  gtk_widget_set_size_request(view, minWidth > 0 ? minWidth : -1, minHeight > 0 ? minHeight : -1);
  gtk_window_set_default_size(
      window, std::max(std::min(options.Width, roomWidth), minWidth),
      std::max(std::min(options.Height, roomHeight), minHeight) + barHeight);

  switch (options.Start) {
    case StartState::Maximised:
      gtk_window_maximize(window);
      break;
    case StartState::Fullscreen:
      gtk_window_fullscreen(window);
      break;
    case StartState::Normal:
      break;
  }
  g_signal_connect(widget, "delete-event", G_CALLBACK(onDelete), state.get());
  g_signal_connect_object(view, "enter-fullscreen", G_CALLBACK(onEnterFullscreen), bar,
                          GConnectFlags{});
  g_signal_connect_object(view, "leave-fullscreen", G_CALLBACK(onLeaveFullscreen), bar,
                          GConnectFlags{});
  return parts;
}

void PresentWindow(GtkWindow* window) {
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  guint32 time = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
  // X window managers refuse to raise a window for a request without a recent timestamp.
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) time = gdk_x11_get_server_time(gdkWindow);
#endif
  gtk_window_present_with_time(window, time);
}

}  // namespace vestrel::shell::gtk
