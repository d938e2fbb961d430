#include "platform/shell/navigation_policy.h"

#include "platform/base/text.h"
#include "platform/shell/identity.h"

namespace vestrel::shell {
namespace {

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

bool IsOurURI(std::string_view uri) {
  if (uri.starts_with("blob:")) uri.remove_prefix(5);  // blob URLs our pages made
  if (!uri.starts_with(kOrigin.view())) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri[0] == '/' || uri[0] == '?' || uri[0] == '#';
}

bool IsWebURI(std::string_view uri) {
  return hasPrefixFold(uri, "http://") || hasPrefixFold(uri, "https://");
}

bool IsLocalDocumentURI(std::string_view uri) {
  return hasPrefixFold(uri, "about:") || hasPrefixFold(uri, "data:") || hasPrefixFold(uri, "blob:");
}

void NavigationPolicy::userActed(bool gesture, Clock::time_point now) {
  if (gesture) lastUserAction_ = now;
}

bool NavigationPolicy::UserActedLately(Clock::time_point now) const {
  return lastUserAction_ && now - *lastUserAction_ < kUserActionWindow;
}

NavigationAnswer NavigationPolicy::Navigation(std::string_view uri, bool userGesture,
                                              Clock::time_point now) {
  userActed(userGesture, now);
  if (IsOurURI(uri) || IsLocalDocumentURI(uri)) return NavigationAnswer::Load;
  if (!IsWebURI(uri)) return NavigationAnswer::Stop;
  return userGesture ? NavigationAnswer::OpenInBrowser : NavigationAnswer::Load;
}

NewWindowAnswer NavigationPolicy::NewWindow(std::string_view uri, bool userGesture,
                                            Clock::time_point now) {
  userActed(userGesture, now);
  if (IsOurURI(uri)) return NewWindowAnswer::LoadHereAsForeign;
  if (userGesture && IsWebURI(uri)) return NewWindowAnswer::OpenInBrowser;
  return NewWindowAnswer::Drop;
}

AnswerDecision NavigationPolicy::Answer(const AnswerFacts& a, Clock::time_point now) const {
  const bool ours = IsOurURI(a.URI);
  if (a.TopDocument && !ours) return AnswerDecision::Stop;
  if (!ours) return AnswerDecision::EngineDecides;
  // No content: the view stays on the page it shows, as in a browser (the shell answers so
  // when a navigation was sent to the desktop's browser). It is no file to save.
  if (a.StatusCode == 204 || a.StatusCode == 205) return AnswerDecision::Stop;
  // An answer the view would not show: one of a type it cannot display, or one that names a
  // file to save it as (a name comes with "attachment" in practice).
  if (a.Displayable && !a.NamesFile) return AnswerDecision::EngineDecides;
  return UserActedLately(now) ? AnswerDecision::Save : AnswerDecision::NotSavedUnasked;
}

bool NavigationPolicy::OfferDownload(std::string_view uri, Clock::time_point now) const {
  return !IsOurURI(uri) || UserActedLately(now);
}

PageProcessAnswer NavigationPolicy::PageProcessEnded(PageProcessEnd why, Clock::time_point now) {
  if (why == PageProcessEnd::ByTheShell) return PageProcessAnswer::Nothing;
  // Reloaded once; a page that brings its process down at once is not retried in a loop, and
  // the user is told instead of being left with an empty window.
  if (lastReloadAfterEnd_ && now - *lastReloadAfterEnd_ < kEndedAgainWithin) {
    return PageProcessAnswer::ShowShellPage;
  }
  lastReloadAfterEnd_ = now;
  return PageProcessAnswer::Reload;
}

DownloadDestination DecideDownloadDestination(int status) {
  return status >= 400 ? DownloadDestination::ServiceGaveNone : DownloadDestination::AskWhere;
}

bool ShowsEngineErrorPage(std::string_view uri, LoadError error) {
  return IsOurURI(uri) && error == LoadError::Other;
}

std::string ReloadAfterEnd(std::string_view current) {
  return IsOurURI(current) ? std::string(current) : std::string(kOrigin) + "/";
}

std::string PageProcessEndNote(PageProcessEnd why, PageProcessAnswer answer) {
  return std::string("the page's process ended") +
         (why == PageProcessEnd::OutOfMemory ? " past its memory limit (out of memory)" : "") +
         (answer == PageProcessAnswer::ShowShellPage
              ? " again soon after a reload; showing the shell's page"
              : "; reloading");
}

}  // namespace vestrel::shell
