#pragma once
// Status codes, and the small answers a program writes itself, whole and at once.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/http/response_writer.h"

namespace vestrel::http {

// The reason phrase of a status code, or empty when the code has none we know.
std::string_view StatusText(int code);

inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJavaScriptType = "text/javascript; charset=utf-8";
inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// What a small answer tells whoever might keep it: nothing (HTTP's own rules), never to
// keep it ("no-store": it holds what is so at this moment), or to ask again before each
// use ("no-cache").
enum class Keeping { Unsaid, NoStore, NoCache };

// A small answer, written whole: the status, then Content-Type, Cache-Control as keeping
// says, the fields of more, Content-Length, and the body. Fields the caller set before are
// sent too, ahead of these.
void WriteAnswer(ResponseWriter& w, int status, std::string_view contentType, std::string_view body,
                 Keeping keeping = Keeping::NoStore,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> more = {});

// The plain-text error answer: WriteAnswer with status, kPlainTextType, "nosniff", and the
// text followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// WriteError with "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace vestrel::http
