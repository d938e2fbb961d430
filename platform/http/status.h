#pragma once

#include <string_view>

#include "platform/http/response_writer.h"

namespace vestrel::http {

// The reason phrase of a status code, or empty when the code has none we know.
std::string_view StatusText(int code);

// The plain-text error answer: status, "text/plain; charset=utf-8", "nosniff", and the
// text followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// WriteError with "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace vestrel::http
