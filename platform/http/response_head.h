#pragma once
// A response head as the client side hands it on, and the parser that assembles heads
// from the header lines the client library delivers.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/header_map.h"

namespace vestrel::http {

struct Response {
  int Status = 0;
  HeaderMap Header;
  HeaderMap Trailer;           // filled once the body has ended, when the answer had trailers
  int64_t ContentLength = -1;  // -1: unknown (no Content-Length, or the body was decoded)
  // Content-Length values that disagree or are no number: the body's end cannot be known,
  // so nothing of the answer can be trusted (ContentLength is then -1).
  bool BadLength = false;
  // The answer came gzip-encoded and is handed on decoded; Content-Encoding and
  // Content-Length no longer describe it, so both were taken out of Header.
  bool Uncompressed = false;
};

// Assembles response heads from header lines handed over one at a time, as the client
// library delivers them: status line, fields, blank line; then maybe further heads (1xx
// or redirects) and, after the body, trailer lines. Kept public so its handling of odd
// input can be tested without a wire.
class ResponseHeadParser {
 public:
  enum class Event {
    None,       // line taken, nothing complete yet
    Interim,    // a 1xx head ended; it has been dropped
    Head,       // a final head ended; see Head()
    Malformed,  // a head ended without a usable status line
  };

  // One line, with or without its line ending.
  Event Feed(std::string_view line);
  // The input has ended: a trailer field still being read is kept.
  void Finish();
  Response& Head() { return head_; }

 private:
  enum class State { AwaitStatus, Fields, AfterHead, Trailers };
  void startHead(std::string_view statusLine);
  void fieldLine(std::string_view line, HeaderMap& into);
  void commitField(HeaderMap& into);

  State state_ = State::AwaitStatus;
  Response head_;
  bool statusOK_ = false;
  std::string fieldName_;  // the field being read: folded lines still extend it
  std::string fieldValue_;
};

}  // namespace vestrel::http
