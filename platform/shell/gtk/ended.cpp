// The page's process ended (a crash, the out-of-memory killer, WebKit's memory limit). The
// first time the page is reloaded; when it ends again soon after, the user gets the shell's
// own page saying so, with a way to try again, rather than an empty window.

#include <cstdio>
#include <string>

#include "platform/shell/gtk/state.h"
#include "platform/shell/page_writers.h"

namespace vestrel::shell::gtk {

void PageProcessEnded(State& state, WebKitWebView* view, bool outOfMemory, bool again) {
  std::string what =
      std::string("the page's process ended") +
      (outOfMemory ? " past its memory limit (out of memory)" : "") +
      (again ? " again soon after a reload; showing the shell's page" : "; reloading");
  std::fprintf(stderr, "perch: %s\n", what.c_str());
  if (state.OnPageProcessEnded) {
    try {
      state.OnPageProcessEnded(what);
    } catch (...) {
      // The hook only records.
    }
  }
  if (!again) return;
  const char* current = webkit_web_view_get_uri(view);
  std::string reload =
      current && IsOurURI(current) ? std::string(current) : std::string(kOrigin) + "/";
  std::string page =
      PageProcessEndedPage(state.Serve.Background, reload, outOfMemory, state.DiagnosticLogPath);
  // Shown in the place of the page that ended: «Перезагрузить» loads it anew.
  webkit_web_view_load_alternate_html(view, page.c_str(), reload.c_str(), nullptr);
}

}  // namespace vestrel::shell::gtk
