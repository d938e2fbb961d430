#pragma once

#include <span>

#include "platform/http/embed.h"

namespace vestrel::desktop {

// Every file under apps/desktop/frontend/dist, named "frontend/dist/...", generated at
// build time.
std::span<const http::EmbeddedFile> embeddedAssets();

}  // namespace vestrel::desktop
