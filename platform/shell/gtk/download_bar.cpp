// The bar at the bottom of the window that says a download ended: the saved file's name with
// «Открыть» and «Показать в папке», or why it failed. It goes by itself after a while; when
// the user is in another window, the desktop shows the same as a notification.

#include "platform/shell/gtk/download_bar.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/shell/download_notice.h"
#include "platform/shell/gtk/external.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/single.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {

// What the bar shows; held by the state and by its widget, which the window owns.
struct DownloadBarState {
  std::weak_ptr<State> Shell;
  GtkInfoBar* Info = nullptr;  // null once the window is gone
  GtkLabel* Text = nullptr;
  std::string Path;  // the saved file; empty after a failure
  guint Timer = 0;
};

namespace {

enum Response { kOpen = 1, kShowInFolder = 2 };
constexpr const char* kBarKey = "perch-download-bar";
constexpr const char* kNotificationID = "download";

DownloadBarState& barOf(GtkInfoBar* info) {
  return **static_cast<std::shared_ptr<DownloadBarState>*>(
      g_object_get_data(G_OBJECT(info), kBarKey));
}

void hide(GtkInfoBar* info) {
  DownloadBarState& bar = barOf(info);
  if (bar.Timer) g_source_remove(bar.Timer);
  bar.Timer = 0;
  gtk_info_bar_set_revealed(info, FALSE);
}

// The file manager's own way to show a file selected in its folder; without one, the folder.
void showInFolder(State& s, const std::string& path) {
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  GCharPtr folderURI(g_filename_to_uri(folder.get(), nullptr, nullptr));
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus || !uri) {
    if (folderURI) OpenWithDesktop(s, folderURI.get());
    return;
  }
  const gchar* items[] = {uri.get(), nullptr};
  struct Fallback {
    std::weak_ptr<State> Shell;
    std::string Folder;
  };
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Fallback> f(static_cast<Fallback*>(data));
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        GErrorPtr error(raw);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        auto state = f->Shell.lock();
        if (state && !state->Closed && !f->Folder.empty()) OpenWithDesktop(*state, f->Folder);
      },
      new Fallback{s.weak_from_this(), folderURI ? folderURI.get() : ""});
}

void onResponse(GtkInfoBar* info, gint response, gpointer) {
  DownloadBarState& bar = barOf(info);
  auto state = bar.Shell.lock();
  if (state && !state->Closed && !bar.Path.empty()) {
    if (response == kOpen) {
      GCharPtr uri(g_filename_to_uri(bar.Path.c_str(), nullptr, nullptr));
      if (uri) OpenWithDesktop(*state, uri.get());
    } else if (response == kShowInFolder) {
      showInFolder(*state, bar.Path);
    }
  }
  hide(info);
}

void notifyDesktop(State& s, const DownloadNotice& notice) {
  GApplication* app = TheApplication();
  if (!app || !g_application_get_is_registered(app)) return;
  GObjectPtr<GNotification> n(g_notification_new(s.Title.c_str()));
  g_notification_set_body(n.get(), notice.Text.c_str());
  // A click brings the window forward (the application's activation), where the bar is.
  g_application_send_notification(app, kNotificationID, n.get());
}

}  // namespace

GtkWidget* BuildDownloadBar(const std::shared_ptr<State>& state) {
  GtkWidget* widget = gtk_info_bar_new();
  auto* info = GTK_INFO_BAR(widget);
  gtk_info_bar_set_show_close_button(info, TRUE);
  gtk_info_bar_add_button(info, texts::kDownloadOpen, kOpen);
  gtk_info_bar_add_button(info, texts::kDownloadShowInFolder, kShowInFolder);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_label_set_selectable(GTK_LABEL(label), FALSE);
  gtk_box_pack_start(GTK_BOX(gtk_info_bar_get_content_area(info)), label, TRUE, TRUE, 0);
  auto bar =
      std::make_shared<DownloadBarState>(DownloadBarState{state, info, GTK_LABEL(label), {}, 0});
  g_object_set_data_full(G_OBJECT(widget), kBarKey, new std::shared_ptr<DownloadBarState>(bar),
                         [](gpointer d) {
                           auto* held = static_cast<std::shared_ptr<DownloadBarState>*>(d);
                           DownloadBarState& b = **held;
                           if (b.Timer) g_source_remove(b.Timer);
                           b.Timer = 0;
                           b.Info = nullptr;
                           b.Text = nullptr;
                           delete held;
                         });
  g_signal_connect(widget, "response", G_CALLBACK(onResponse), nullptr);
  gtk_widget_show_all(widget);
  gtk_info_bar_set_revealed(info, FALSE);
  gtk_widget_set_no_show_all(widget, TRUE);
  state->DownloadBar = std::move(bar);
  return widget;
}

void ShowDownloadEnd(State& state, DownloadEnd end, const std::string& path, int status) {
  if (state.Closed || !state.DownloadBar || !state.DownloadBar->Info) return;
  GCharPtr shown(g_filename_display_basename(path.c_str()));
  bool focused = state.Window && gtk_window_is_active(state.Window);
  DownloadNotice notice = NoticeFor(end, shown ? shown.get() : path, focused, status);
  Logf("%s", notice.Saved ? "a download was saved" : notice.Text.c_str());

  DownloadBarState& bar = *state.DownloadBar;
  GtkInfoBar* info = bar.Info;
  bar.Path = notice.Saved ? path : std::string();
  gtk_label_set_text(bar.Text, notice.Text.c_str());
  gtk_info_bar_set_message_type(info, notice.Saved ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR);
  gtk_info_bar_set_response_sensitive(info, kOpen, notice.Saved);
  gtk_info_bar_set_response_sensitive(info, kShowInFolder, notice.Saved);
  // A failure has nothing to open: its bar shows the reason and the close button alone.
  if (GtkWidget* buttons = gtk_info_bar_get_action_area(info))
    gtk_widget_set_visible(buttons, notice.Saved);
  gtk_widget_show(GTK_WIDGET(info));
  gtk_info_bar_set_revealed(info, TRUE);
  if (bar.Timer) g_source_remove(bar.Timer);
  bar.Timer = g_timeout_add_seconds(
      kDownloadBarSeconds,
      [](gpointer d) {
        auto* i = GTK_INFO_BAR(d);
        barOf(i).Timer = 0;
        gtk_info_bar_set_revealed(i, FALSE);
        return G_SOURCE_REMOVE;
      },
      info);
  if (notice.OnDesktop) notifyDesktop(state, notice);
}

}  // namespace vestrel::shell::gtk
