#include "platform/http/quote.h"

#include "platform/base/text.h"

namespace vestrel::http {

std::string Quote(std::string_view s) {
  return "\"" + escapeControls(s, true) + "\"";
}

}  // namespace vestrel::http
