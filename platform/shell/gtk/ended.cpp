// The page's process ended (a crash, the out-of-memory killer, WebKit's memory limit): what
// the policy answered (navigation_policy.h) is told to the log and the app's hook, and the
// shell's own page shown where the policy says so, with a way to try again.

#include "platform/shell/gtk/ended.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/page_writers.h"

namespace vestrel::shell::gtk {
namespace {

// What an ended page process is told to, held by the view's connection.
struct PageEnd {
  std::weak_ptr<State> Shell;
  std::string DiagnosticLogPath;
  std::function<void(const std::string&)> OnEnded;
};

// The policy answered (not Nothing): noted on standard error and through the app's hook;
// ShowShellPage: the shell's own page in its place.
void tell(const PageEnd& end, State& state, WebKitWebView* view, PageProcessEnd why,
          PageProcessAnswer answer) {
  const std::string what = PageProcessEndNote(why, answer);
  // The app records it where it keeps its diagnostics; without a hook it goes to the shell's log.
  if (!end.OnEnded) Log(what);
  if (end.OnEnded) {
    try {
      end.OnEnded(what);
    } catch (...) {
      // The hook only records.
    }
  }
  if (answer != PageProcessAnswer::ShowShellPage) return;
  const char* current = webkit_web_view_get_uri(view);
  const std::string reload = ReloadAfterEnd(current ? current : "");
  const std::string page = PageProcessEndedPage(
      state.Serve.Background, reload, why == PageProcessEnd::OutOfMemory, end.DiagnosticLogPath);
  // Shown in the place of the page that ended: «Перезагрузить» loads it anew.
  webkit_web_view_load_alternate_html(view, page.c_str(), reload.c_str(), nullptr);
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  const PageEnd& end = *PartOf<const PageEnd>(data);
  auto state = LiveState(end.Shell);
  if (!state) return;
  PageProcessEnd why = PageProcessEnd::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = PageProcessEnd::ByTheShell;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = PageProcessEnd::OutOfMemory;
  const PageProcessAnswer answer =
      state->Policy.PageProcessEnded(why, NavigationPolicy::Clock::now());
  if (answer == PageProcessAnswer::Nothing) return;
  tell(end, *state, view, why, answer);
  if (answer == PageProcessAnswer::Reload) webkit_web_view_reload(view);
}

}  // namespace

void InstallPageEnd(const std::shared_ptr<State>& state, WebKitWebView* view,
                    std::string diagnosticLogPath,
                    std::function<void(const std::string&)> onEnded) {
  ConnectWithPart(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated),
                  std::make_shared<const PageEnd>(
                      PageEnd{state, std::move(diagnosticLogPath), std::move(onEnded)}));
}

}  // namespace vestrel::shell::gtk
