#include "platform/http/response_head.h"

#include <algorithm>
#include <optional>

#include "platform/http/field_list.h"

namespace vestrel::http {
namespace {

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

// -1 when absent, nothing when the values are no length.
std::optional<int64_t> contentLengthOf(const Response& r) {
  if (r.Status == 204 || r.Status == 304) return 0;
  const auto* values = r.Header.Values("Content-Length");
  if (!values) return -1;
  int64_t length = -1;
  bool bad = false;
  ForEachListElement(*values, [&](std::string_view item) {
    if (item.size() > 18 ||
        !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      bad = true;
      return;
    }
    int64_t n = 0;
    for (char c : item) n = n * 10 + (c - '0');
    if (length >= 0 && n != length) bad = true;  // lengths that disagree say nothing
    length = n;
  });
  if (bad) return std::nullopt;
  return length;
}

}  // namespace

void ResponseHeadParser::startHead(std::string_view statusLine) {
  head_.Status = 0;
  head_.Header.Clear();
  head_.ContentLength = -1;
  head_.BadLength = false;
  head_.Uncompressed = false;
  fieldName_.clear();
  fieldValue_.clear();
  state_ = State::Fields;
  // "HTTP/1.1 200 OK", "HTTP/1.0 404", "HTTP/2 200 ": version, then a three-digit code
  // ending the line or followed by a space.
  statusOK_ = false;
  std::string_view rest = statusLine.substr(5);
  size_t sp = rest.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return;
  std::string_view version = rest.substr(0, sp);
  if (!std::all_of(version.begin(), version.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return;
  rest = rest.substr(sp);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return;
    code = code * 10 + (rest[i] - '0');
  }
  if (code < 100) return;
  head_.Status = code;
  statusOK_ = true;
}

void ResponseHeadParser::commitField(HeaderMap& into) {
  // CR, LF or NUL inside a value (a bare CR survives the line split) become spaces, as
  // HTTP lets a recipient do, rather than costing the whole field.
  for (char& c : fieldValue_) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  // A field the map still refuses (a bad name) is dropped, not passed on half-checked.
  if (!fieldName_.empty()) (void)into.Add(fieldName_, fieldValue_);
  fieldName_.clear();
  fieldValue_.clear();
}

void ResponseHeadParser::fieldLine(std::string_view line, HeaderMap& into) {
  if (isSpaceOrTab(line.front())) {
    // Obsolete line folding: the line continues the previous field's value.
    std::string_view more = TrimOWS(line);
    if (!fieldName_.empty() && !more.empty()) {
      if (!fieldValue_.empty()) fieldValue_ += ' ';
      fieldValue_.append(more);
    }
    return;
  }
  commitField(into);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a field; ignored
  std::string_view name = line.substr(0, colon);
  // "Name :" is refused by HTTP/1.1 parsers; taking it as "Name" could disagree with them.
  if (!HeaderMap::IsToken(name)) return;
  fieldName_.assign(name);
  fieldValue_.assign(TrimOWS(line.substr(colon + 1)));
}

ResponseHeadParser::Event ResponseHeadParser::Feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool statusLine = line.starts_with("HTTP/");
  switch (state_) {
    case State::AwaitStatus:
      if (statusLine) startHead(line);
      return Event::None;  // anything before a status line is noise
    case State::Fields:
      if (statusLine) {
        // A new head without the blank line closing the last one; the last is dropped.
        startHead(line);
        return Event::None;
      }
      if (!line.empty()) {
        fieldLine(line, head_.Header);
        return Event::None;
      }
      commitField(head_.Header);
      if (!statusOK_) {
        state_ = State::AwaitStatus;
        return Event::Malformed;
      }
      if (head_.Status < 200) {
        state_ = State::AwaitStatus;
        return Event::Interim;
      }
      if (auto length = contentLengthOf(head_)) {
        head_.ContentLength = *length;
      } else {
        head_.ContentLength = -1;
        head_.BadLength = true;
      }
      state_ = State::AfterHead;
      return Event::Head;
    case State::AfterHead:
      if (statusLine) {
        startHead(line);  // the head before was a redirect that is being followed
        return Event::None;
      }
      if (line.empty()) return Event::None;
      state_ = State::Trailers;
      fieldLine(line, head_.Trailer);
      return Event::None;
    case State::Trailers:
      if (line.empty()) {
        commitField(head_.Trailer);
      } else {
        fieldLine(line, head_.Trailer);
      }
      return Event::None;
  }
  return Event::None;
}

void ResponseHeadParser::Finish() {
  if (state_ == State::Trailers) commitField(head_.Trailer);
}

}  // namespace vestrel::http
