/*
 * Supplies reason phrases for status codes and writes short, complete answers through a
 * ResponseWriter. NotFound goes through WriteError, which goes through WriteAnswer, so the order
 * of header fields, status and body is settled in one place.
 */
#include "platform/http/status.h"

#include <string>

namespace vestrel::http {

// The result views a string literal, so it stays valid for the whole run and callers need not copy
// it. A code without a case, such as 299, gets an empty view rather than the phrase of its class.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

// All fields are set before WriteHeader, since the header goes out ahead of the body.
// Content-Length comes from body.size(), in bytes, and is set after the fields of more. The result
// of Write is dropped, so a caller does not learn that the peer has gone.
void WriteAnswer(ResponseWriter& w, int status, std::string_view contentType, std::string_view body,
                 Keeping keeping,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> more) {
  HeaderMap& h = w.Header();
  h.Set("Content-Type", contentType);
  // Keeping::Unsaid matches neither test, so no Cache-Control is added here.
  if (keeping == Keeping::NoStore) h.Set("Cache-Control", "no-store");
  if (keeping == Keeping::NoCache) h.Set("Cache-Control", "no-cache");
  for (const auto& [name, value] : more) h.Set(name, value);
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The line feed is added to a copy before the length is taken, so it is counted: "404 page not
// found" is 18 bytes and is declared as 19. Unsaid is passed explicitly because WriteAnswer would
// otherwise default to NoStore.
void WriteError(ResponseWriter& w, std::string_view text, int status) {
  std::string body(text);
  body.push_back('\n');
  WriteAnswer(w, status, kPlainTextType, body, Keeping::Unsaid,
              {{"X-Content-Type-Options", "nosniff"}});
}

void NotFound(ResponseWriter& w) {
  WriteError(w, "404 page not found", 404);
}

}  // namespace vestrel::http
