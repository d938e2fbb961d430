#pragma once
// What the window does with what a page, a frame or the engine sets in motion, beyond the
// requests that reach our origin (verdict.h judges those): where a navigation goes, what a
// new window becomes, which answers are saved as files, which downloads are offered, whether
// a failed load shows the engine's error page, and what follows when the page's process
// ends. The inputs are plain (addresses, what the engine says of a navigation or an answer,
// times from the caller's clock), so a backend only gathers them from its engine and carries
// the answer out, and every backend decides alike.
//
// A save dialog, a download and the desktop's browser follow only a user's own action: a
// page cannot open them by itself. The engine's navigation decision cannot tell which frame
// it is for, so the rules combine what each decision does know: a navigation the user started
// towards an http(s) page elsewhere goes to the desktop's browser; one without a user's
// gesture may load (frames show other sites' content) but is stopped at its answer if it
// would replace our top-level document; other schemes are never handed to the system.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::shell {

// An address of our origin: kOrigin followed by nothing, "/", "?" or "#"; also a blob:
// address one of our pages made.
bool IsOurURI(std::string_view uri);
// http: or https: (any case): what the desktop's browser may be given.
bool IsWebURI(std::string_view uri);
// about:, data: and blob: (any case): documents that belong to whichever frame made them.
bool IsLocalDocumentURI(std::string_view uri);

enum class NavigationAnswer {
  Load,           // the engine goes on as it would
  OpenInBrowser,  // not here: the desktop's browser gets it
  Stop,           // nowhere
};

enum class NewWindowAnswer {
  // Of our origin. Our pages open theirs in place (a page script sees to that), so a new
  // window of our origin is another origin's frame's doing: the window loads it, marked as
  // not ours (kForeignInitiatorHeader), so the page comes without the session.
  LoadHereAsForeign,
  OpenInBrowser,
  Drop,
};

// What the engine knows of an answer before it shows it.
struct AnswerFacts {
  std::string_view URI;
  bool TopDocument = false;  // the main frame's main resource
  int StatusCode = 0;        // 0: no answer head
  bool Displayable = true;   // the engine can show its type
  bool NamesFile = false;    // it suggests a file name (Content-Disposition)
};

enum class AnswerDecision {
  EngineDecides,    // as the engine would: shown, or another site's as the engine sees fit
  Stop,             // not shown, the view stays where it is
  Save,             // a file: the engine's download (download-started, then a save dialog)
  NotSavedUnasked,  // a file nobody asked for: not shown and not saved
};

enum class DownloadDestination {
  AskWhere,         // the save dialog
  ServiceGaveNone,  // an error page is not the file the user asked for: nobody is asked
};

enum class LoadError { Cancelled, Policy, Other };

enum class PageProcessEnd {
  Crashed,      // a crash, the out-of-memory killer
  OutOfMemory,  // past the engine's memory limit
  ByTheShell,   // the shell asked the engine to end it
};

enum class PageProcessAnswer {
  Nothing,
  Reload,         // the page anew
  ShowShellPage,  // the shell's own page, which says so and offers a reload
};

// What one window remembers for its decisions: when the user last acted, when its page's
// process last ended. Not thread-safe: the backend asks from its UI thread.
class NavigationPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a user's action vouches for a file or a download that follows it (a slow
  // answer's download comes seconds after the click).
  static constexpr Clock::duration kUserActionWindow = std::chrono::seconds(10);
  // A page whose process ends again this soon after a reload is not reloaded in a loop.
  static constexpr Clock::duration kEndedAgainWithin = std::chrono::seconds(10);

  // A navigation of the top document or of any frame. userGesture: the user started it (a
  // click, a key), which also counts as the user's action from now.
  NavigationAnswer Navigation(std::string_view uri, bool userGesture, Clock::time_point now);
  // A new window a page asks for (window.open, a link's target), the same way.
  NewWindowAnswer NewWindow(std::string_view uri, bool userGesture, Clock::time_point now);
  // An answer the view is about to show.
  AnswerDecision Answer(const AnswerFacts& answer, Clock::time_point now) const;
  // A download the engine started (a link with "download", one a page started, an answer
  // Save sent on): one of our origin is offered only while the user's action vouches for it;
  // WebKit fetches it as any http file, with the verdict of the page that asked.
  bool OfferDownload(std::string_view uri, Clock::time_point now) const;
  // The page's process ended: reloaded once; ended again soon after that, the shell's page.
  PageProcessAnswer PageProcessEnded(PageProcessEnd why, Clock::time_point now);

  bool UserActedLately(Clock::time_point now) const;

 private:
  void userActed(bool gesture, Clock::time_point now);

  std::optional<Clock::time_point> lastUserAction_;
  std::optional<Clock::time_point> lastReloadAfterEnd_;
};

// Once a download's answer head is there (status 0: none).
DownloadDestination DecideDownloadDestination(int status);

// Whether a failed load shows the engine's error page: only a failure of our origin's own. A
// load the shell stopped, or one elsewhere (another site's frame), leaves the page as it is.
bool ShowsEngineErrorPage(std::string_view uri, LoadError error);

// What the shell's page after an ended process reloads: the page that ended when it was
// ours, else our start page.
std::string ReloadAfterEnd(std::string_view current);
// The diagnostic log's line for an ended process (without the shell's prefix).
std::string PageProcessEndNote(PageProcessEnd why, PageProcessAnswer answer);

}  // namespace vestrel::shell
