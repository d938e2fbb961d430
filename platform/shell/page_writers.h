#pragma once
// The writers the request pipeline puts between the asset handler and the web view, and
// the small answers the shell writes itself.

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
// One of the shell's page-side scripts.
void ServeScript(http::ResponseWriter& w, std::string_view script);

// Puts text (the shell's scripts) at the start of a start page's head: a 200 HTML answer is
// edited and a 404 becomes the shell's own page. Anything else passes as written.
class HeadRecorder final : public http::RecordingWriter {
 public:
  // background: of the shell's own 404 page.
  HeadRecorder(http::ResponseWriter& next, Color background, std::string text)
      : next_(next), background_(background), text_(std::move(text)) {}

  Result<size_t> Write(std::string_view chunk) override;
  void Abort() override;
  void Finish();

 protected:
  void OnCommit(int status) override;

 private:
  enum class Mode { Undecided, Buffer, Replace, Pass };
  http::ResponseWriter& next_;
  Color background_;
  std::string text_;
  Mode mode_ = Mode::Undecided;
  bool aborted_ = false;
  std::string body_;
};

}  // namespace vestrel::shell
