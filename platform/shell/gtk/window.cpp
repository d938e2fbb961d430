// The window: menus in Russian like the rest of the interface, the About box, the colours
// that keep the first paint from flashing white, and raising it to the front.

#include <cstdio>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "platform/shell/format.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"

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
    std::fprintf(stderr, "perch: icon is not a PNG image: %s\n", e ? e->message : "?");
    return nullptr;
  }
  return Ref(gdk_pixbuf_loader_get_pixbuf(loader.get()));
}

GObjectPtr<GdkPixbuf> scaled(GdkPixbuf* image, int size) {
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_BILINEAR));
}

// Window managers want a few small sizes; a full-size app icon would travel to the X
// server as a multi-megabyte property.
void setIcon(GtkWindow* window, const std::string& png) {
  auto image = decodePNG(png);
  if (!image) return;
  std::vector<GObjectPtr<GdkPixbuf>> sizes;
  GList* list = nullptr;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    sizes.push_back(scaled(image.get(), size));
    if (sizes.back()) list = g_list_append(list, sizes.back().get());
  }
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

using Action = void (*)(State&);

struct MenuAction {
  Action Act;
  State* Target;  // the window and its menus go before the state does
};

GtkWidget* addItem(GtkWidget* menu, const char* label, Action action, State* state) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* a = static_cast<MenuAction*>(data);
        a->Act(*a->Target);
      }),
      new MenuAction{action, state},
      [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// Shows the shortcut without taking the key from the page: the web view handles these keys
// itself, and pages that listen for them must still see them.
void showShortcut(GtkWidget* item, guint key, GdkModifierType mods) {
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
}

// Unlike the editing keys above, these are the window's: the page never sees them.
void addAccel(GtkWidget* item, GtkAccelGroup* accel, guint key, bool visible = true) {
  gtk_widget_add_accelerator(item, "activate", accel, key, GDK_CONTROL_MASK,
                             visible ? GTK_ACCEL_VISIBLE : GtkAccelFlags(0));
}

// A window key with any modifiers; the first one an item gets is the one its label shows.
void addKey(GtkWidget* item, GtkAccelGroup* accel, guint key, GdkModifierType mods,
            bool visible = true) {
  gtk_widget_add_accelerator(item, "activate", accel, key, mods,
                             visible ? GTK_ACCEL_VISIBLE : GtkAccelFlags(0));
}

void addSeparator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

GtkWidget* addMenu(GtkWidget* bar, const char* label) {
  GtkWidget* top = gtk_menu_item_new_with_label(label);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void edit(State& s, const char* command) {
  if (s.View) webkit_web_view_execute_editing_command(s.View, command);
}

GtkWidget* buildMenus(State* state, GtkAccelGroup* accel, const std::string& title) {
  GtkWidget* bar = gtk_menu_bar_new();

  GtkWidget* app = addMenu(bar, title.empty() ? "Приложение" : title.c_str());
  addItem(
      app, "О программе", [](State& s) { ShowAbout(s); }, state);
  addSeparator(app);
  addAccel(addItem(
               app, "Печать…", [](State& s) { Print(s); }, state),
           accel, GDK_KEY_p);
  addSeparator(app);
  GtkWidget* quit = addItem(
      app, "Выход", [](State& s) { s.Quit(); }, state);
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);

  GtkWidget* editMenu = addMenu(bar, "Правка");
  showShortcut(
      addItem(
          editMenu, "Отменить", [](State& s) { edit(s, WEBKIT_EDITING_COMMAND_UNDO); }, state),
      GDK_KEY_z, GDK_CONTROL_MASK);
  showShortcut(
      addItem(
          editMenu, "Повторить", [](State& s) { edit(s, WEBKIT_EDITING_COMMAND_REDO); }, state),
      GDK_KEY_z, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  addSeparator(editMenu);
  showShortcut(
      addItem(
          editMenu, "Вырезать", [](State& s) { edit(s, WEBKIT_EDITING_COMMAND_CUT); }, state),
      GDK_KEY_x, GDK_CONTROL_MASK);
  showShortcut(
      addItem(
          editMenu, "Копировать", [](State& s) { edit(s, WEBKIT_EDITING_COMMAND_COPY); }, state),
      GDK_KEY_c, GDK_CONTROL_MASK);
  showShortcut(
      addItem(
          editMenu, "Вставить", [](State& s) { edit(s, WEBKIT_EDITING_COMMAND_PASTE); }, state),
      GDK_KEY_v, GDK_CONTROL_MASK);
  addSeparator(editMenu);
  showShortcut(addItem(
                   editMenu, "Выделить всё",
                   [](State& s) { edit(s, WEBKIT_EDITING_COMMAND_SELECT_ALL); }, state),
               GDK_KEY_a, GDK_CONTROL_MASK);
  addSeparator(editMenu);
  addAccel(addItem(
               editMenu, "Найти…", [](State& s) { ShowFindBar(s); }, state),
           accel, GDK_KEY_f);

  // Browsers answer Ctrl+= as well as Ctrl++ (the same key without Shift on many
  // layouts), and the keypad's keys; the menu shows one of them.
  // History keys belong to the window, as in browsers: Alt+Left in a text field goes back
  // too. The keypad's arrows and the dedicated Back/Forward/Refresh keys of some keyboards
  // answer as well.
  GtkWidget* view = addMenu(bar, "Вид");
  GtkWidget* back = addItem(
      view, "Назад", [](State& s) { GoBack(s); }, state);
  addKey(back, accel, GDK_KEY_Left, GDK_MOD1_MASK);
  addKey(back, accel, GDK_KEY_KP_Left, GDK_MOD1_MASK, false);
  addKey(back, accel, GDK_KEY_Back, GdkModifierType(0), false);
  GtkWidget* forward = addItem(
      view, "Вперёд", [](State& s) { GoForward(s); }, state);
  addKey(forward, accel, GDK_KEY_Right, GDK_MOD1_MASK);
  addKey(forward, accel, GDK_KEY_KP_Right, GDK_MOD1_MASK, false);
  addKey(forward, accel, GDK_KEY_Forward, GdkModifierType(0), false);
  GtkWidget* reload = addItem(
      view, "Обновить", [](State& s) { Reload(s, false); }, state);
  addKey(reload, accel, GDK_KEY_F5, GdkModifierType(0));
  addKey(reload, accel, GDK_KEY_r, GDK_CONTROL_MASK, false);
  addKey(reload, accel, GDK_KEY_Refresh, GdkModifierType(0), false);
  GtkWidget* fresh = addItem(
      view, "Обновить без кэша", [](State& s) { Reload(s, true); }, state);
  addKey(fresh, accel, GDK_KEY_r, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
  addKey(fresh, accel, GDK_KEY_F5, GDK_SHIFT_MASK, false);
  state->BackItem = back;
  state->ForwardItem = forward;
  addSeparator(view);
  GtkWidget* in = addItem(
      view, "Увеличить", [](State& s) { ZoomIn(s); }, state);
  addAccel(in, accel, GDK_KEY_plus);
  addAccel(in, accel, GDK_KEY_equal, false);
  addAccel(in, accel, GDK_KEY_KP_Add, false);
  GtkWidget* out = addItem(
      view, "Уменьшить", [](State& s) { ZoomOut(s); }, state);
  addAccel(out, accel, GDK_KEY_minus);
  addAccel(out, accel, GDK_KEY_KP_Subtract, false);
  GtkWidget* reset = addItem(
      view, "Исходный размер", [](State& s) { ZoomReset(s); }, state);
  addAccel(reset, accel, GDK_KEY_0);
  addAccel(reset, accel, GDK_KEY_KP_0, false);

  GtkWidget* window = addMenu(bar, "Окно");
  addItem(
      window, "Свернуть",
      [](State& s) {
        if (s.Window) gtk_window_iconify(s.Window);
      },
      state);
  addItem(
      window, "Развернуть",
      [](State& s) {
        if (!s.Window) return;
        if (gtk_window_is_maximized(s.Window)) {
          gtk_window_unmaximize(s.Window);
        } else {
          gtk_window_maximize(s.Window);
        }
      },
      state);
  addSeparator(window);
  addItem(
      window, "Закрыть",
      [](State& s) {
        if (s.Window) gtk_window_close(s.Window);
      },
      state);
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

void addAboutDetails(State& state, GtkWidget* box) {
  const AboutBox& about = state.About;
  if (!about.Version.empty()) {
    GCharPtr text(g_markup_printf_escaped("Версия %s", about.Version.c_str()));
    gtk_box_pack_start(GTK_BOX(box), leftLabel(text.get()), FALSE, FALSE, 0);
  }
  auto link = [&](const char* caption, const std::string& uri, const std::string& shown) {
    GCharPtr text(g_markup_printf_escaped("%s: <a href=\"%s\">%s</a>", caption, uri.c_str(),
                                          shown.c_str()));
    GtkWidget* label = leftLabel(text.get());
    g_signal_connect(label, "activate-link", G_CALLBACK(onAboutLink), &state);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  };
  if (!about.Website.empty()) {
    std::string shown = about.Website;
    for (const char* scheme : {"https://", "http://"}) {
      if (shown.starts_with(scheme)) shown.erase(0, std::string_view(scheme).size());
    }
    while (shown.ends_with('/')) shown.pop_back();
    link("Сайт", about.Website, shown);
  }
  if (!about.Support.empty()) link("Поддержка", "mailto:" + about.Support, about.Support);
  if (!about.License.empty()) {
    GCharPtr text(g_markup_printf_escaped("<small>%s</small>", about.License.c_str()));
    gtk_box_pack_start(GTK_BOX(box), leftLabel(text.get()), FALSE, FALSE, 0);
  }
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window stays until the loop has ended; Run closes it then.
  static_cast<State*>(data)->Quit();
  return TRUE;
}

}  // namespace

WindowParts BuildWindow(const std::shared_ptr<State>& state, const Options& options,
                        GtkWidget* view) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, options.Title.c_str());
  setIcon(window, options.IconPNG);
  applyBackground(widget, options.Background);
  gtk_window_set_resizable(window, options.Resizable);
  gtk_window_set_decorated(window, !options.Frameless);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accel);
  g_object_unref(accel);  // the window keeps it

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = buildMenus(state.get(), accel, options.Title);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), BuildFindBar(state), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(widget), box);

  // Sizes are the page's: the minimum sits on the view, so the window cannot be made
  // smaller than it plus the menu bar, and the initial size adds the menu bar's height.
  gtk_widget_set_size_request(view, options.MinWidth > 0 ? options.MinWidth : -1,
                              options.MinHeight > 0 ? options.MinHeight : -1);
  gtk_widget_show_all(box);
  int barHeight = 0;
  gtk_widget_get_preferred_height(bar, nullptr, &barHeight);
  gtk_window_set_default_size(window, options.Width, options.Height + barHeight);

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
  return {window, bar};
}

void ShowAbout(State& state) {
  if (!state.Window) return;
  const AboutBox& about = state.About;
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons("О программе", state.Window,
                                  GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                  "ОК", GTK_RESPONSE_OK, nullptr);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  gtk_container_set_border_width(GTK_CONTAINER(row), 18);

  auto icon = decodePNG(about.IconPNG.empty() ? state.IconPNG : about.IconPNG);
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
  addAboutDetails(state, texts);
  gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(content), row, TRUE, TRUE, 0);

  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
  // Selectable text would otherwise start out selected.
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
}

void CloseDialogs(State& state) {
  if (!state.Window) return;
  GList* all = gtk_window_list_toplevels();
  g_list_foreach(all, [](gpointer w, gpointer) { g_object_ref(w); }, nullptr);
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_window_get_transient_for(w) == state.Window) {
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free_full(all, g_object_unref);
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
