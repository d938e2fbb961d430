// The page's process ended (a crash, the out-of-memory killer, WebKit's memory limit): what
// the policy answered (navigation_policy.h) is told to the log and the app's hook, and the
// shell's own page shown where the policy says so, with a way to try again.

#include "platform/shell/gtk/ended.h"

#include <cstdio>
#include <string>

#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/navigation_policy.h"
#include "platform/shell/page_writers.h"

namespace vestrel::shell::gtk {

void PageProcessEnded(State& state, WebKitWebView* view, PageProcessEnd why,
                      PageProcessAnswer answer) {
  const std::string what = PageProcessEndNote(why, answer);
  // The app records it where it keeps its diagnostics; without a hook it goes to the shell's log.
  if (!state.OnPageProcessEnded) Log(what);
  if (state.OnPageProcessEnded) {
    try {
      state.OnPageProcessEnded(what);
    } catch (...) {
      // The hook only records.
    }
  }
  if (answer != PageProcessAnswer::ShowShellPage) return;
  const char* current = webkit_web_view_get_uri(view);
  const std::string reload = ReloadAfterEnd(current ? current : "");
  const std::string page = PageProcessEndedPage(
      state.Serve.Background, reload, why == PageProcessEnd::OutOfMemory, state.DiagnosticLogPath);
  // Shown in the place of the page that ended: «Перезагрузить» loads it anew.
  webkit_web_view_load_alternate_html(view, page.c_str(), reload.c_str(), nullptr);
}

}  // namespace vestrel::shell::gtk
