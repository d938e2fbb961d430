#pragma once
// The page-side scripts under platform/shell/js, compiled into the library at build time
// and named "js/<file>".

#include <span>

#include "platform/http/embed.h"

namespace vestrel::shell {

std::span<const http::EmbeddedFile> embeddedScripts();

}  // namespace vestrel::shell
