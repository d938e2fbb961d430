// Files a page offers for saving. The user picks where each goes in a save dialog that
// starts in the Downloads folder; WebKit fetches the file itself.

#include "platform/shell/gtk/downloads.h"

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include "platform/base/file.h"
#include "platform/shell/download_notice.h"
#include "platform/shell/gtk/download_bar.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {
namespace {

using SaveAnswer = std::function<void(std::optional<std::string> path)>;

// A saved file is readable as the user's umask says (0644 under 0022), as a browser leaves it.
void FollowUmask(const std::string& path) {
  if (g_chmod(path.c_str(), modeForNewFile()) != 0) {
    Logf("cannot set the mode of a saved file: %s", g_strerror(errno));
  }
}

std::string downloadsFolder() {
  if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    // A folder the user's settings name but that was never made: make it, as the
    // desktop's own tools would.
    g_mkdir_with_parents(dir, 0755);
    if (g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
  }
  return g_get_home_dir();
}

// Only a file name: nothing that leads into another folder or hides the file.
std::string safeName(std::string name) {
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  while (!name.empty() && (name[0] == '.' || name[0] == ' ')) name.erase(0, 1);
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) name.clear();
  return name.empty() ? "download" : name;
}

void askWhereToSave(State& s, const std::string& suggested, SaveAnswer done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(texts::kSaveTitle, s.Window, GTK_FILE_CHOOSER_ACTION_SAVE,
                                  texts::kSaveButton, texts::kCancelButton);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, downloadsFolder().c_str());
  gtk_file_chooser_set_current_name(chooser, suggested.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
          if (file) path = file.get();
        }
        (*static_cast<SaveAnswer*>(data))(std::move(path));
        g_object_unref(d);  // the reference gtk_file_chooser_native_new gave us
      }),
      new SaveAnswer(std::move(done)),
      [](gpointer data, GClosure*) { delete static_cast<SaveAnswer*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

constexpr const char* kFailedKey = "perch-download-failed";

// WebKit's own downloads: the dialog answers asynchronously, WebKit waits for it.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Window) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // WebKit asks once the answer's head is there; for an error page the bar says the service
  // gave no file.
  WebKitURIResponse* response = webkit_download_get_response(download);
  const guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (DecideDownloadDestination(static_cast<int>(status)) == DownloadDestination::ServiceGaveNone) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    Logf("download of %s: status %u",
         webkit_uri_request_get_uri(webkit_download_get_request(download)), status);
    webkit_download_cancel(download);
    ShowDownloadEnd(*state, DownloadEnd::ServerRefused, safeName(suggested ? suggested : ""),
                    static_cast<int>(status));
    return TRUE;
  }
  // Shared: the answer is a std::function, which must be copyable.
  std::shared_ptr<WebKitDownload> kept(WEBKIT_DOWNLOAD(g_object_ref(download)), g_object_unref);
  askWhereToSave(*state, safeName(suggested ? suggested : ""),
                 [state, download = std::move(kept)](std::optional<std::string> path) {
                   if (!path || state->Closed) {
                     webkit_download_cancel(download.get());
                     return;
                   }
                   GCharPtr uri(g_filename_to_uri(path->c_str(), nullptr, nullptr));
                   if (!uri) {
                     webkit_download_cancel(download.get());
                     return;
                   }
                   // The dialog has asked before replacing a file.
                   webkit_download_set_allow_overwrite(download.get(), TRUE);
                   webkit_download_set_destination(download.get(), uri.get());
                 });
  return TRUE;
}

// The path a download of WebKit's went (or was to go) to; empty before the user chose.
std::string destinationOf(WebKitDownload* download) {
  const char* uri = webkit_download_get_destination(download);
  GCharPtr path(uri ? g_filename_from_uri(uri, nullptr, nullptr) : nullptr);
  return path ? path.get() : "";
}

void onDownloadFailed(WebKitDownload* download, GError* error, gpointer data) {
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    return;
  }
  g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
  Logf("download of %s failed: %s",
       webkit_uri_request_get_uri(webkit_download_get_request(download)),
       error ? error->message : "?");
  auto state = LiveState(data);
  std::string path = destinationOf(download);
  if (!state || path.empty()) return;
  DownloadEnd why = DownloadEnd::BrokenOff;
  if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_DESTINATION)) {
    why = DownloadEnd::WriteFailed;
  }
  ShowDownloadEnd(*state, why, path);
}

void onDownloadFinished(WebKitDownload* download, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), kFailedKey)) return;
  auto state = LiveState(data);
  std::string path = destinationOf(download);
  if (path.empty()) return;
  FollowUmask(path);
  if (state) ShowDownloadEnd(*state, DownloadEnd::Saved, path);
}

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto state = LiveState(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (state && !state->Policy.OfferDownload(uri ? uri : "", NavigationPolicy::Clock::now())) {
    webkit_download_cancel(download);
    Logf("a download without a user's action is not offered");
    return;
  }
  ConnectWithState(download, "decide-destination", G_CALLBACK(onDecideDestination), state);
  ConnectWithState(download, "failed", G_CALLBACK(onDownloadFailed), state);
  ConnectWithState(download, "finished", G_CALLBACK(onDownloadFinished), state);
}

}  // namespace

void InstallDownloads(const std::shared_ptr<State>& state, WebKitWebContext* context) {
  ConnectWithState(context, "download-started", G_CALLBACK(onDownloadStarted), state);
}

}  // namespace vestrel::shell::gtk
