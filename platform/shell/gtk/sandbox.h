#pragma once
// The engine's sandbox for the page's processes.

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/base/result.h"

namespace vestrel::shell::gtk {

// Turns the sandbox on when probe (ProbeSandbox) succeeded, with the paths the window's
// features need; otherwise tells unavailable why. Before any page process starts.
void ConfinePageProcesses(WebKitWebContext* context, const Result<void>& probe,
                          const std::function<void(const std::string&)>& unavailable);

}  // namespace vestrel::shell::gtk
