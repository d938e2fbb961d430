// Printing: GTK's print dialog with its preview button, for Ctrl+P and window.print() alike.
// WebKit's own dialog offers no preview, so the shell shows the dialog itself and hands the
// choices to WebKit's print operation. «Печатать в файл» starts in the user's documents
// folder (else home), never in the folder the app happened to be started from, under the
// page's title.

#include "platform/shell/gtk/printing.h"

#include <cstdio>
#include <string>
#include <vector>

#include <glib/gstdio.h>
#include <gtk/gtkunixprint.h>

#include "platform/shell/file_name.h"
#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/gtk/external.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"

namespace vestrel::shell::gtk {

// The user's last choices in the print dialog, offered again the next time.
struct PrintChoices {
  GObjectPtr<GtkPrintSettings> Settings;
  GObjectPtr<GtkPageSetup> PageSetup;
};

namespace {

std::string documentsFolder() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (dir && g_file_test(dir, G_FILE_TEST_IS_DIR)) return dir;
  return g_get_home_dir();
}

std::string documentName(State& s) {
  const char* title = s.View ? webkit_web_view_get_title(s.View) : nullptr;
  return FileNameFromTitle(title && *title ? title : s.Title, "page");
}

// The folder to offer: where the last file was printed, else the documents folder. A path:
// GTK's file printer joins it with the file's name as one.
std::string outputFolder(GtkPrintSettings* last) {
  if (const char* uri =
          last ? gtk_print_settings_get(last, GTK_PRINT_SETTINGS_OUTPUT_URI) : nullptr) {
    GCharPtr path(g_filename_from_uri(uri, nullptr, nullptr));
    if (path) {
      GCharPtr folder(g_path_get_dirname(path.get()));
      if (g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) return folder.get();
    }
  }
  return documentsFolder();
}

// The name of GTK's «Печатать в файл» printer (translated, so found by its backend).
std::string filePrinterName() {
  std::string name;
  gtk_enumerate_printers(
      [](GtkPrinter* printer, gpointer data) -> gboolean {
        GtkPrintBackend* backend = gtk_printer_get_backend(printer);
        if (!backend || g_strcmp0(G_OBJECT_TYPE_NAME(backend), "GtkPrintBackendFile") != 0)
          return FALSE;
        *static_cast<std::string*>(data) = gtk_printer_get_name(printer);
        return TRUE;
      },
      &name, nullptr, TRUE);
  return name;
}

struct Preview {
  std::weak_ptr<State> Shell;
  std::string PDF, SettingsFile;
};

// The preview program GTK names (the desktop's previewer; %f the file, %s the settings), else
// the desktop's viewer for PDF files.
void showPreview(State& s, const Preview& p) {
  GCharPtr command;
  {
    gchar* raw = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-print-preview-command", &raw, nullptr);
    command.reset(raw);
  }
  gchar** argv = nullptr;
  if (command && g_shell_parse_argv(command.get(), nullptr, &argv, nullptr)) {
    GCharPtr program(g_find_program_in_path(argv[0]));
    if (program) {
      std::vector<std::string> args;
      for (gchar** a = argv; *a; ++a) {
        std::string arg = *a;
        if (arg == "%f") arg = p.PDF;
        if (arg == "%s") arg = p.SettingsFile;
        args.push_back(std::move(arg));
      }
      std::vector<char*> raw;
      for (auto& a : args) raw.push_back(a.data());
      raw.push_back(nullptr);
      GError* error = nullptr;
      bool ok = g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              nullptr, &error);
      GErrorPtr owned(error);
      g_strfreev(argv);
      if (ok) return;
      Logf("the print preview did not start: %s", owned ? owned->message : "?");
    } else {
      g_strfreev(argv);
    }
  }
  GCharPtr uri(g_filename_to_uri(p.PDF.c_str(), nullptr, nullptr));
  if (uri) OpenWithDesktop(s, uri.get());
}

void onPreviewPrinted(WebKitPrintOperation*, gpointer data) {
  auto* p = static_cast<Preview*>(data);
  auto state = p->Shell.lock();
  if (state && !state->Closed) showPreview(*state, *p);
}

void onPrintFailed(WebKitPrintOperation*, GError* error, gpointer) {
  Logf("printing failed: %s", error ? error->message : "?");
}

// The page as a PDF in a folder of its own, then shown by the previewer.
void preview(State& s, WebKitPrintOperation* operation, GtkPrintSettings* chosen,
             GtkPageSetup* setup) {
  std::string printer = filePrinterName();
  GError* raw = nullptr;
  GCharPtr dir(g_dir_make_tmp("perch-preview-XXXXXX", &raw));
  GErrorPtr error(raw);
  if (printer.empty() || !dir) {
    Logf("no print preview: %s", printer.empty() ? "GTK has no file printer" : error->message);
    return;
  }
  auto* p = new Preview{s.weak_from_this(), std::string(dir.get()) + "/" + documentName(s) + ".pdf",
                        std::string(dir.get()) + "/settings.ini"};
  GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_copy(chosen));
  gtk_print_settings_set_printer(settings.get(), printer.c_str());
  GCharPtr uri(g_filename_to_uri(p->PDF.c_str(), nullptr, nullptr));
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_to_file(settings.get(), p->SettingsFile.c_str(), nullptr);
  g_signal_connect_data(
      operation, "finished", G_CALLBACK(onPreviewPrinted), p,
      [](gpointer d, GClosure*) { delete static_cast<Preview*>(d); }, GConnectFlags{});
  webkit_print_operation_set_print_settings(operation, settings.get());
  if (setup) webkit_print_operation_set_page_setup(operation, setup);
  webkit_print_operation_print(operation);
}

void runPrintDialog(State& s, WebKitPrintOperation* operation) {
  if (!s.Printing) s.Printing = std::make_shared<PrintChoices>();
  PrintChoices& last = *s.Printing;
  GObjectPtr<GtkPrintSettings> settings(last.Settings ? gtk_print_settings_copy(last.Settings.get())
                                                      : gtk_print_settings_new());
  // A file printed before is not overwritten by the next page: only its folder carries over.
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_DIR,
                         outputFolder(last.Settings.get()).c_str());
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, nullptr);
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_BASENAME,
                         documentName(s).c_str());

  GtkWidget* widget = gtk_print_unix_dialog_new(nullptr, s.Window);
  auto* dialog = GTK_PRINT_UNIX_DIALOG(widget);
  // What WebKit's own dialog offers, and the preview it leaves out.
  gtk_print_unix_dialog_set_manual_capabilities(
      dialog,
      GtkPrintCapabilities(GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_COPIES |
                           GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_REVERSE |
                           GTK_PRINT_CAPABILITY_SCALE | GTK_PRINT_CAPABILITY_NUMBER_UP |
                           GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT | GTK_PRINT_CAPABILITY_PREVIEW));
  gtk_print_unix_dialog_set_embed_page_setup(dialog, TRUE);
  gtk_print_unix_dialog_set_settings(dialog, settings.get());
  if (last.PageSetup) gtk_print_unix_dialog_set_page_setup(dialog, last.PageSetup.get());
  MakeModalDialogOf(GTK_WINDOW(widget), s.Window);

  // Runs a loop of its own: window.print() returns to the page once the user has chosen.
  gint response = gtk_dialog_run(GTK_DIALOG(widget));
  if (response == GTK_RESPONSE_OK || response == GTK_RESPONSE_APPLY) {
    GObjectPtr<GtkPrintSettings> chosen(gtk_print_unix_dialog_get_settings(dialog));
    GObjectPtr<GtkPageSetup> setup(Ref(gtk_print_unix_dialog_get_page_setup(dialog)));
    if (response == GTK_RESPONSE_APPLY) {
      preview(s, operation, chosen.get(), setup.get());
    } else {
      last.Settings.reset(gtk_print_settings_copy(chosen.get()));
      if (setup) last.PageSetup.reset(gtk_page_setup_copy(setup.get()));
      webkit_print_operation_set_print_settings(operation, chosen.get());
      if (setup) webkit_print_operation_set_page_setup(operation, setup.get());
      webkit_print_operation_print(operation);
    }
  }
  gtk_widget_destroy(widget);
}

gboolean onPrintRequested(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Window) return TRUE;
  g_signal_connect(operation, "failed", G_CALLBACK(onPrintFailed), nullptr);
  runPrintDialog(*state, operation);
  return TRUE;
}

}  // namespace

void Print(State& state) {
  if (!state.View || !state.Window) return;
  GObjectPtr<WebKitPrintOperation> operation(webkit_print_operation_new(state.View));
  g_signal_connect(operation.get(), "failed", G_CALLBACK(onPrintFailed), nullptr);
  runPrintDialog(state, operation.get());
}

void InstallPrinting(const std::shared_ptr<State>& state, WebKitWebView* view) {
  ConnectWithState(view, "print", G_CALLBACK(onPrintRequested), state);
}

}  // namespace vestrel::shell::gtk
