// Every page script of the shell, added to the view's content manager in one place, as the
// portable table says (platform/shell/page_scripts.h). The features register their message
// channels themselves.

#include "platform/shell/gtk/page_scripts.h"

#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/page_scripts.h"

namespace vestrel::shell::gtk {

Result<void> InstallPageScripts(WebKitUserContentManager* manager) {
  for (const PageScript& row : PageScripts()) {
    auto script = AssembleScript(row);
    if (!script) return Fail(script.error());
    auto frames = row.In == Frames::Top ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                        : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES;
    auto at = row.At == InjectAt::DocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END;
    const gchar* const* pages = row.On == Pages::Ours ? kOurPages : nullptr;
    std::string world(row.World);
    UserScriptPtr added(world.empty()
                            ? webkit_user_script_new(script->c_str(), frames, at, pages, nullptr)
                            : webkit_user_script_new_for_world(script->c_str(), frames, at,
                                                               world.c_str(), pages, nullptr));
    webkit_user_content_manager_add_script(manager, added.get());
  }
  return {};
}

}  // namespace vestrel::shell::gtk
