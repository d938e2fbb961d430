#pragma once

#include <string_view>

#include "platform/http/embed.h"
#include "platform/http/handler.h"

namespace vestrel::http {

// Serves the files of tree at their names below "/": GET and HEAD, a content type from
// the name's extension, Content-Length; 404 for missing names and for directories (no
// listings), 405 for other methods.
Handler FileServer(EmbeddedTree tree);

// The content type for a file name, from its extension; content decides when the
// extension is unknown (text or octet stream).
std::string_view ContentTypeFor(std::string_view name, std::string_view content);

}  // namespace vestrel::http
