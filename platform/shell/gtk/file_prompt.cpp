// A page's wish to read a local file, put to the user in the permission prompt. The answer
// belongs to the page load that asked: a prompt still open when the window starts loading
// another page is closed unanswered, and an answer given after that counts as a refusal.

#include "platform/shell/gtk/file_prompt.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {

// The prompts open, of the page load now shown.
struct OpenFilePrompts {
  std::vector<GtkWidget*> Open;
};

namespace {

// A load that starts and one that commits are both new page loads: the page on its way out
// and the page that replaces it each count as another page than the one before.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  auto state = LiveState(data);
  if (!state) return;
  ++state->PageLoad;
  auto open = state->FilePrompts->Open;
  for (GtkWidget* prompt : open) gtk_dialog_response(GTK_DIALOG(prompt), GTK_RESPONSE_CANCEL);
}

// However the prompt went (answered, or destroyed with the window), it is open no more.
void onPromptDestroyed(GtkWidget* prompt, gpointer data) {
  if (auto state = static_cast<std::weak_ptr<State>*>(data)->lock()) {
    if (state->FilePrompts) std::erase(state->FilePrompts->Open, prompt);
  }
}

}  // namespace

void InstallFilePrompts(const std::shared_ptr<State>& state, WebKitWebView* view) {
  state->FilePrompts = std::make_shared<OpenFilePrompts>();
  ConnectWithState(view, "load-changed", G_CALLBACK(onLoadChanged), state);
}

void AskToReadFile(State& s, const std::string& path, uint64_t page,
                   std::function<void(bool)> answer) {
  if (s.Closed || !s.Window || !s.View || !s.FilePrompts || s.PageLoad != page ||
      !IsOurURI(webkit_web_view_get_uri(s.View))) {
    answer(false);
    return;
  }
  GtkDialog* dialog =
      ShowPrompt(s, texts::ReadFileQuestion(s.Title, path),
                 [shell = s.weak_from_this(), page, answer = std::move(answer)](int response) {
                   auto state = shell.lock();
                   if (!state) {
                     answer(false);
                     return;
                   }
                   bool granted = response == GTK_RESPONSE_ACCEPT && !state->Closed &&
                                  state->PageLoad == page && state->View &&
                                  IsOurURI(webkit_web_view_get_uri(state->View));
                   answer(granted);
                 });
  s.FilePrompts->Open.push_back(GTK_WIDGET(dialog));
  g_signal_connect_data(
      dialog, "destroy", G_CALLBACK(onPromptDestroyed),
      new std::weak_ptr<State>(s.weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
      GConnectFlags(0));
}

}  // namespace vestrel::shell::gtk
