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

// Whether the answer to the prompt of page allows the read: «Разрешить» while that page is
// still shown.
bool granted(const std::weak_ptr<State>& shell, uint64_t page, int response) {
  auto state = shell.lock();
  return response == GTK_RESPONSE_ACCEPT && state && !state->Closed && state->PageLoad == page &&
         state->View && IsOurURI(webkit_web_view_get_uri(state->View));
}

// However the prompt went (answered, or destroyed with the window), it is open no more.
void onPromptDestroyed(GtkWidget* prompt, gpointer data) {
  if (auto state = LiveState(data)) std::erase(state->FilePrompts->Open, prompt);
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
  GtkDialog* dialog = ShowPrompt(s, texts::ReadFileQuestion(s.Title, path),
                                 [shell = s.weak_from_this(), page, answer = std::move(answer)](
                                     int response) { answer(granted(shell, page, response)); });
  s.FilePrompts->Open.push_back(GTK_WIDGET(dialog));
  ConnectWithState(dialog, "destroy", G_CALLBACK(onPromptDestroyed), s.shared_from_this());
}

}  // namespace vestrel::shell::gtk
