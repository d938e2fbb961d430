// Files a page offers for saving. The user picks where each goes in a save dialog that
// starts in the Downloads folder. WebKit downloads what it can fetch itself (blob: and
// data: URLs); it cannot fetch from a custom scheme, so files of our origin are fetched
// again through the asset handler into a temporary file while the dialog is open, and
// moved into place once both are done.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include <glib/gstdio.h>

#include "platform/base/file.h"
#include "platform/shell/download_notice.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {
namespace {

using SaveAnswer = std::function<void(std::optional<std::string> path)>;

// A saved file is readable as the user's umask says (0644 under 0022), as a browser leaves it.
void FollowUmask(const std::string& path) {
  if (g_chmod(path.c_str(), modeForNewFile()) != 0) {
    std::fprintf(stderr, "perch: cannot set the mode of a saved file: %s\n", g_strerror(errno));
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

// The name an answer suggests: Content-Disposition's filename (libsoup decodes the
// RFC 5987 form of non-ASCII names), else the last segment of the URL's path.
std::string suggestedName(const http::HeaderMap& header, const std::string& uri) {
  std::string_view disposition = header.Get("Content-Disposition");
  if (!disposition.empty()) {
    SoupHeadersPtr h(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(h.get(), "Content-Disposition", std::string(disposition).c_str());
    char* kind = nullptr;
    GHashTable* params = nullptr;
    std::string name;
    if (soup_message_headers_get_content_disposition(h.get(), &kind, &params)) {
      GCharPtr ownedKind(kind);
      HashTablePtr ownedParams(params);
      if (const char* f = static_cast<const char*>(g_hash_table_lookup(params, "filename"))) {
        name = f;
      }
    }
    if (!name.empty()) return safeName(name);
  }
  std::string_view path(uri);
  if (auto end = path.find_first_of("?#"); end != std::string_view::npos)
    path = path.substr(0, end);
  path = path.substr(path.find_last_of('/') + 1);
  GCharPtr decoded(g_uri_unescape_string(std::string(path).c_str(), nullptr));
  return safeName(decoded ? decoded.get() : std::string(path));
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

// WebKit's own downloads: the dialog answers asynchronously, WebKit waits for it.
gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Window) {
    webkit_download_cancel(download);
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

constexpr const char* kFailedKey = "perch-download-failed";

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
  std::fprintf(stderr, "perch: download of %s failed: %s\n",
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
  if (state && uri && g_str_has_prefix(uri, "vestrel:") && IsOurURI(uri)) {
    webkit_download_cancel(download);  // it would fail: WebKit cannot fetch our scheme
    // A download link of our pages (one of another origin navigates instead, and its
    // frames cannot load our documents); it is offered only when the user just acted.
    if (state->UserActedLately()) {
      DownloadFromOrigin(state, uri, true);
    } else {
      std::fprintf(stderr, "perch: a download without a user's action is not offered\n");
    }
    return;
  }
  ConnectWithState(download, "decide-destination", G_CALLBACK(onDecideDestination), state);
  ConnectWithState(download, "failed", G_CALLBACK(onDownloadFailed), state);
  ConnectWithState(download, "finished", G_CALLBACK(onDownloadFinished), state);
}

DownloadEnd moveFailure(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE)) return DownloadEnd::DiskFull;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_READ_ONLY)) {
    return DownloadEnd::NoPermission;
  }
  return DownloadEnd::WriteFailed;
}

// One file of our origin on its way to the disk. The request thread writes the body to a
// temporary file; the UI thread owns the rest.
struct OriginDownload {
  std::shared_ptr<State> Shell;
  std::string URI;
  std::string TempPath;  // written before the first post to the UI thread
  std::atomic<bool> Cancelled{false};
  // UI thread only.
  std::optional<std::string> Destination;
  bool BodyDone = false, BodyOK = false;
  int WriteError = 0;  // errno of a failed write to the temporary file

  // Once the body is complete and the user has chosen a file.
  void finishIfReady() {
    if (!BodyDone || (!Destination && !Cancelled)) return;
    if (BodyOK && Destination && !Cancelled) {
      GObjectPtr<GFile> from(g_file_new_for_path(TempPath.c_str()));
      GObjectPtr<GFile> to(g_file_new_for_path(Destination->c_str()));
      GError* raw = nullptr;
      if (!g_file_move(from.get(), to.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr,
                       &raw)) {
        GErrorPtr error(raw);
        std::fprintf(stderr, "perch: saving %s failed: %s\n", Destination->c_str(), error->message);
        ShowDownloadEnd(*Shell, moveFailure(error.get()), *Destination);
      } else {
        TempPath.clear();
        ShowDownloadEnd(*Shell, DownloadEnd::Saved, *Destination);
      }
    }
    if (!BodyOK && Destination && !Cancelled) {
      std::fprintf(stderr, "perch: download of %s broke off\n", URI.c_str());
      ShowDownloadEnd(*Shell, WriteError ? EndOfWriteError(WriteError) : DownloadEnd::BrokenOff,
                      *Destination);
    }
    if (!TempPath.empty()) g_unlink(TempPath.c_str());
    TempPath.clear();
  }
};

class DownloadWriter final : public http::ResponseWriter {
 public:
  explicit DownloadWriter(std::shared_ptr<OriginDownload> d) : d_(std::move(d)) {}
  DownloadWriter(const DownloadWriter&) = delete;
  DownloadWriter& operator=(const DownloadWriter&) = delete;

  http::HeaderMap& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (!committed_ && status >= 200) commit(status);
  }

  Result<size_t> Write(std::string_view chunk) override {
    if (!committed_) commit(200);
    if (!fd_ || d_->Cancelled) return Fail("the download was cancelled");
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = ::write(fd_.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        writeError_ = errno;
        return Fail("cannot write the downloaded file");
      }
      done += static_cast<size_t>(n);
    }
    return chunk.size();
  }

  void Abort() override { failed_ = true; }

  void Finish() {
    if (!committed_) commit(200);
    bool ok = fd_ && !failed_;
    if (ok && ::close(fd_.release()) != 0) {
      ok = false;
      writeError_ = errno;
    }
    fd_.reset();
    d_->Shell->UI->Post([d = d_, ok, error = writeError_] {
      d->BodyDone = true;
      d->BodyOK = ok;
      d->WriteError = error;
      if (d->Shell->Closed) d->Cancelled = true;
      d->finishIfReady();
    });
  }

 private:
  void commit(int status) {
    committed_ = true;
    if (status < 200 || status > 299) {
      std::fprintf(stderr, "perch: download of %s: status %d\n", d_->URI.c_str(), status);
      d_->Cancelled = true;
      d_->Shell->UI->Post([d = d_, status, name = suggestedName(header_, d_->URI)] {
        if (!d->Shell->Closed) ShowDownloadEnd(*d->Shell, DownloadEnd::ServerRefused, name, status);
      });
      return;
    }
    GError* raw = nullptr;
    char* path = nullptr;
    int fd = g_file_open_tmp("perch-download-XXXXXX", &path, &raw);
    GErrorPtr error(raw);
    if (fd < 0) {
      std::fprintf(stderr, "perch: no temporary file for a download: %s\n",
                   error ? error->message : "?");
      d_->Cancelled = true;
      return;
    }
    fd_ = Fd(fd);
    // The temporary file is private; what it becomes is the user's file like any other.
    ::fchmod(fd, modeForNewFile());
    d_->TempPath = GCharPtr(path).get();
    d_->Shell->UI->Post([d = d_, name = suggestedName(header_, d_->URI)] {
      State& s = *d->Shell;
      if (s.Closed || !s.Window) {
        d->Cancelled = true;
        return;
      }
      askWhereToSave(s, name, [d](std::optional<std::string> chosen) {
        if (chosen) {
          d->Destination = std::move(chosen);
        } else {
          d->Cancelled = true;
        }
        d->finishIfReady();
      });
    });
  }

  std::shared_ptr<OriginDownload> d_;
  http::HeaderMap header_;
  Fd fd_;
  bool committed_ = false;
  bool failed_ = false;
  int writeError_ = 0;
};

}  // namespace

void InstallDownloads(const std::shared_ptr<State>& state, WebKitWebContext* context) {
  ConnectWithState(context, "download-started", G_CALLBACK(onDownloadStarted), state);
}

void DownloadFromOrigin(const std::shared_ptr<State>& state, std::string uri,
                        std::optional<bool> ours) {
  // The file is fetched as the navigation that found it was: a ticket's address stands for
  // its document's, and what cannot be shown to be ours goes without the session.
  if (auto requestURI = RequestURIOf(uri); requestURI && state->Serve.Navigations) {
    Tickets& tickets = *state->Serve.Navigations;
    if (auto t = tickets.Redeemed(requestURI->substr(0, requestURI->find('?')))) {
      uri = std::string(kOrigin) + t->URI;
      if (!ours) ours = t->Ours;
    } else if (!ours) {
      ours = tickets.VerdictOf(*requestURI);
    }
  }
  // A file another origin's page got of ours is none of the user's business to save.
  if (!ours.value_or(false)) {
    std::fprintf(stderr, "perch: a file for a page that is not ours is not offered\n");
    return;
  }
  auto d = std::make_shared<OriginDownload>();
  d->Shell = state;
  d->URI = uri;
  Incoming in;
  in.Method = "GET";
  in.URI = std::move(uri);
  in.Ours = true;
  in.Header.Set("Accept", "*/*");
  bool posted = state->Work->Post(Lane::Requests, [d, in = std::move(in)]() mutable {
    DownloadWriter w(d);
    try {
      Serve(d->Shell->Serve, std::move(in), w);
    } catch (...) {
      w.Abort();  // Serve does not throw; this keeps the thread entry safe regardless
    }
    w.Finish();
  });
  if (!posted) std::fprintf(stderr, "perch: no thread for the download of %s\n", d->URI.c_str());
}

}  // namespace vestrel::shell::gtk
