/*
 * Builds the shell's own HTML answers and edits HTML pages on their way to the web view.
 * HeadRecorder picks a mode when the status and headers are committed: it holds back a plain 200
 * HTML body, drops a 404's body, or forwards the answer as it comes. Held and replaced answers
 * reach the next writer only in Finish, so the caller must call it once the handler is done.
 */
#include "platform/shell/page_writers.h"

#include <utility>

#include "platform/base/text.h"
#include "platform/http/header_map.h"
#include "platform/http/status.h"
#include "platform/shell/format.h"
#include "platform/shell/html_insert.h"
#include "platform/shell/ipc.h"
#include "platform/shell/texts.h"

namespace vestrel::shell {
namespace {

// The shell's own error pages offer the way back to the start page: a pupil who followed a
// stale link is not left without one. A plain link, so it works without script and reads
// as a button to the keyboard and to screen readers.
constexpr std::string_view kErrorPageStyle =
    "<style>body{font:16px sans-serif;color:#2b2118;display:grid;place-items:center;"
    "min-height:90vh;margin:0}main{text-align:center}h1{font-size:22px;font-weight:600}"
    ".home{display:inline-block;margin-top:12px;padding:10px 22px;border-radius:8px;"
    "background:#2b2118;color:#fff;text-decoration:none}"
    ".home:focus-visible{outline:3px solid #e0a040;outline-offset:2px}</style>";
constexpr std::string_view kHomeButton =
    "<a class=\"home\" role=\"button\" href=\"/\">На главную</a>";

}  // namespace

// reloadURL and logPath are escaped because they land in an attribute and in text; the texts
// constants go in as they are.
std::string PageProcessEndedPage(Color background, std::string_view reloadURL, bool outOfMemory,
                                 std::string_view logPath) {
  std::string page = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" +
                     std::string(texts::kPageEndedTitle) + "</title>" +
                     std::string(kErrorPageStyle) +
                     "<style>p{max-width:34em;line-height:1.4}.log{color:#6b5b4b;font-size:14px;"
                     "overflow-wrap:anywhere}</style></head><body style=\"background:" +
                     CSSColor(background) + "\"><main><h1>" + texts::kPageEndedTitle + "</h1><p>" +
                     (outOfMemory ? texts::kPageEndedOutOfMemory : texts::kPageEndedText) +
                     "</p><a class=\"home\" role=\"button\" href=\"" + htmlEscape(reloadURL) +
                     "\">" + texts::kPageEndedReload + "</a>";
  if (!logPath.empty()) {
    // The path on a line of its own, so it wraps only where it must.
    page += "<p class=\"log\">" + std::string(texts::kPageEndedLog) + "<br>" + htmlEscape(logPath) +
            "</p>";
  }
  return page + "</main></body></html>";
}

// The script tags are written in here because a page that replaces a 404 does not go through
// InsertAtHeadStart.
void ServeNotFoundPage(http::ResponseWriter& w, Color background, int status) {
  std::string page =
      "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">" + std::string(kScriptTags) +
      "<title>Страница не найдена</title>" + std::string(kErrorPageStyle) +
      "</head><body style=\"background:" + CSSColor(background) +
      "\"><main><h1>Страница не найдена</h1>" + std::string(kHomeButton) + "</main></body></html>";
  http::WriteAnswer(w, status, http::kHTMLType, page);
}

void ServeScript(http::ResponseWriter& w, std::string_view script) {
  http::WriteAnswer(w, 200, http::kJavaScriptType, script, http::Keeping::NoCache);
}

// Text can be inserted only into a body that is not encoded, so gzip HTML passes unedited even
// with status 200. A 404 is replaced whatever its type or encoding.
void HeadRecorder::OnCommit(int status) {
  std::string_view encoding = header_.Get("Content-Encoding");
  bool plain = encoding.empty() || http::HeaderMap::EqualFold(encoding, "identity");
  bool edit = plain && IsHTML(header_.Get("Content-Type")) && status == 200;
  if (edit) {
    mode_ = Mode::Buffer;
  } else if (status == 404) {
    mode_ = Mode::Replace;
  } else {
    mode_ = Mode::Pass;
    SendHead(next_);
  }
}

Result<size_t> HeadRecorder::Write(std::string_view chunk) {
  CommitDefault();
  switch (mode_) {
    case Mode::Buffer:
      body_.append(chunk);
      return chunk.size();
    case Mode::Pass:
      return next_.Write(chunk);
    default:
      // The replaced body is dropped, but its full size is reported so that the handler sees an
      // ordinary write.
      return chunk.size();
  }
}

// In Pass mode the head has already gone out, so the abort is forwarded at once. Otherwise nothing
// was sent yet, and the flag makes Finish abort instead of sending a partial page.
void HeadRecorder::Abort() {
  if (mode_ == Mode::Pass) {
    next_.Abort();
  } else {
    aborted_ = true;
  }
}

void HeadRecorder::Finish() {
  CommitDefault();
  if (aborted_) {
    next_.Abort();
    return;
  }
  if (mode_ == Mode::Buffer) {
    std::string page = InsertAtHeadStart(body_, text_);
    // The handler's length counts the body before the insertion: with 200 bytes added to 1000, the
    // head must say 1200. The head can therefore go out only once the page is built.
    header_.Set("Content-Length", std::to_string(page.size()));
    SendHead(next_);
    (void)next_.Write(page);
  } else if (mode_ == Mode::Replace) {
    ServeNotFoundPage(next_, background_, 404);
  }
}

}  // namespace vestrel::shell
