#pragma once

#include <functional>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace vestrel::http {

// Handlers may be called from many threads at once.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace vestrel::http
