// The page's processes confined by the engine's sandbox, where the system can give one,
// with the paths the window's features need inside. Before any page process starts.

#include "platform/shell/gtk/sandbox.h"

#include <cstdlib>

#include "platform/shell/sandbox.h"

namespace vestrel::shell::gtk {

void ConfinePageProcesses(WebKitWebContext* context, const Result<void>& probe,
                          const std::function<void(const std::string&)>& unavailable) {
  if (!probe) {
    if (unavailable) unavailable(probe.error().Message());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  for (const SandboxPath& p : SandboxPaths(&std::getenv))
    webkit_web_context_add_path_to_sandbox(context, p.Path.c_str(), p.ReadOnly);
}

}  // namespace vestrel::shell::gtk
