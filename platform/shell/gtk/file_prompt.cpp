// A page's wish to read a local file, put to the user in the permission prompt. The answer
// belongs to the page load that asked: a prompt still open when the window starts loading
// another page is closed unanswered, and an answer given after that counts as a refusal.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/gtk/state.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {
namespace {

struct FilePrompt {
  std::weak_ptr<State> Shell;
  uint64_t Page;
  std::function<void(bool)> Answer;
};

void onFilePromptResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* prompt = static_cast<FilePrompt*>(data);
  auto state = prompt->Shell.lock();
  bool granted = response == GTK_RESPONSE_ACCEPT && state && !state->Closed &&
                 state->PageLoad == prompt->Page && state->View &&
                 IsOurURI(webkit_web_view_get_uri(state->View));
  if (state) std::erase(state->FilePrompts, GTK_WIDGET(dialog));
  // Once: the dialog is destroyed below, and with it this handler's data.
  auto answer = std::move(prompt->Answer);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer) answer(granted);
}

// A load that starts and one that commits are both new page loads: the page on its way out
// and the page that replaces it each count as another page than the one before.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  auto state = LiveState(data);
  if (!state) return;
  ++state->PageLoad;
  auto open = state->FilePrompts;
  for (GtkWidget* prompt : open) gtk_dialog_response(GTK_DIALOG(prompt), GTK_RESPONSE_CANCEL);
}

}  // namespace

void InstallFilePrompts(const std::shared_ptr<State>& state, WebKitWebView* view) {
  ConnectWithState(view, "load-changed", G_CALLBACK(onLoadChanged), state);
}

void AskToReadFile(State& s, const std::string& path, uint64_t page,
                   std::function<void(bool)> answer) {
  if (s.Closed || !s.Window || !s.View || s.PageLoad != page ||
      !IsOurURI(webkit_web_view_get_uri(s.View))) {
    answer(false);
    return;
  }
  GtkWidget* dialog = NewPrompt(s, texts::ReadFileQuestion(s.Title, path));
  s.FilePrompts.push_back(dialog);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(onFilePromptResponse),
      new FilePrompt{s.weak_from_this(), page, std::move(answer)},
      [](gpointer data, GClosure*) { delete static_cast<FilePrompt*>(data); }, GConnectFlags(0));
  ShowPrompt(dialog);
}

}  // namespace vestrel::shell::gtk
