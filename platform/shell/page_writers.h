#pragma once
// The writers the request pipeline puts between the asset handler and the web view, and
// the small answers the shell writes itself.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/recording_writer.h"
#include "platform/http/response_writer.h"
#include "platform/shell/shell.h"

namespace vestrel::shell {

// The shell's own page for an address it cannot show ("Страница не найдена"), on the
// window's background, with the way back to the start page.
void ServeNotFoundPage(http::ResponseWriter& w, Color background, int status);
// The shell's own page for a page whose process ended again soon after a reload: what
// happened (an out-of-memory end named as such), «Перезагрузить» leading to reloadURL, and
// the diagnostic log's path when there is one.
std::string PageProcessEndedPage(Color background, std::string_view reloadURL, bool outOfMemory,
                                 std::string_view logPath);
// A short text answer that is never cached.
void ServeText(http::ResponseWriter& w, int status, std::string_view text);
// One of the shell's page-side scripts.
void ServeScript(http::ResponseWriter& w, std::string_view script);

// The document that ends a redirected navigation on its target (an address of our origin),
// replacing its own history entry, so the address the page sees is the target's.
std::string NavigationRedirectPage(std::string_view target);
// NavigationRedirectPage as a whole answer that is never cached.
void ServeNavigationRedirect(http::ResponseWriter& w, std::string_view target);

// The page a frame gets before a document of our origin (tickets.h): never kept, and it
// tells nobody where it came from.
void ServeFrameProof(http::ResponseWriter& w, std::string_view page);

// Stands between the handler and the rest: a redirect the shell takes care of is held back
// (with its body) instead of reaching the web view; everything else goes through as written.
class RedirectCatcher final : public http::RecordingWriter {
 public:
  // catchRedirect: whether a redirect with this Location is the shell's to handle.
  // finalURL, when not empty, goes with the head as kFinalURLHeader; extra fields replace
  // the handler's of the same name in any answer that goes through.
  RedirectCatcher(http::ResponseWriter& next, std::function<bool(std::string_view)> catchRedirect,
                  std::string finalURL, http::HeaderMap extra = {})
      : next_(next),
        catchRedirect_(std::move(catchRedirect)),
        finalURL_(std::move(finalURL)),
        extra_(std::move(extra)) {}

  Result<size_t> Write(std::string_view chunk) override;
  void Abort() override;
  void Finish() { CommitDefault(); }
  bool Caught() const { return caught_; }
  const std::string& Location() const { return location_; }

 protected:
  void OnCommit(int status) override;

 private:
  http::ResponseWriter& next_;
  std::function<bool(std::string_view)> catchRedirect_;
  std::string finalURL_;
  http::HeaderMap extra_;
  bool caught_ = false;
  std::string location_;
};

// Puts text at the start of an HTML document's head. For start pages (the shell's scripts)
// only a 200 answer is edited and a 404 becomes the shell's own page; for a replayed form
// (the address the page should show) any HTML answer is. Anything else passes as written.
class HeadRecorder final : public http::RecordingWriter {
 public:
  enum class Kind { StartPage, Replay };
  // background: of the shell's own 404 page.
  HeadRecorder(http::ResponseWriter& next, Color background, Kind kind, std::string text)
      : next_(next), background_(background), kind_(kind), text_(std::move(text)) {}

  Result<size_t> Write(std::string_view chunk) override;
  void Abort() override;
  void Finish();

 protected:
  void OnCommit(int status) override;

 private:
  enum class Mode { Undecided, Buffer, Replace, Pass };
  http::ResponseWriter& next_;
  Color background_;
  Kind kind_;
  std::string text_;
  Mode mode_ = Mode::Undecided;
  bool aborted_ = false;
  std::string body_;
};

}  // namespace vestrel::shell
