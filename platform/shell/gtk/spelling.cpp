// Spelling dictionaries, loaded when the user first focuses a field that takes text. They
// are the largest thing the app's process would otherwise hold for nothing: the Russian and
// English ones take about 24 MB there (measured with the same library loading them), on
// pages where nobody types. Loading them holds the UI thread for a few hundred
// milliseconds, so it waits for a quiet moment of the main loop.
//
// Words the user adds from the context menu («Добавить в словарь») go to the spelling
// library's personal word list, which it keeps in its configuration folder; the app points
// that folder into its own data folder, so the words stay with the app (and go with it).

#include "platform/shell/gtk/spelling.h"

#include <string>
#include <vector>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/ipc.h"

namespace vestrel::shell::gtk {
namespace {

struct Spelling {
  GObjectPtr<WebKitWebContext> Context;
  std::vector<std::string> Languages;
  bool Asked = false;
};

gboolean load(gpointer data) {
  auto* s = static_cast<Spelling*>(data);
  std::vector<const char*> names;
  for (const auto& l : s->Languages) names.push_back(l.c_str());
  names.push_back(nullptr);
  webkit_web_context_set_spell_checking_languages(s->Context.get(), names.data());
  webkit_web_context_set_spell_checking_enabled(s->Context.get(), TRUE);
  return G_SOURCE_REMOVE;
}

void onTyping(WebKitUserContentManager*, JSCValue*, gpointer data) {
  auto* s = static_cast<Spelling*>(data);
  if (s->Asked) return;
  s->Asked = true;
  // Its own copy: the window, and the connection with it, may be gone by then.
  g_idle_add_full(G_PRIORITY_LOW, load, new Spelling{s->Context, s->Languages},
                  [](gpointer d) { delete static_cast<Spelling*>(d); });
}

}  // namespace

void KeepLearnedWords(const std::string& appID) {
  // The user's own choice of folder stands.
  if (appID.empty() || g_getenv("ENCHANT_CONFIG_DIR")) return;
  GCharPtr dir(g_build_filename(g_get_user_data_dir(), appID.c_str(), "spelling", nullptr));
  g_mkdir_with_parents(dir.get(), 0700);
  g_setenv("ENCHANT_CONFIG_DIR", dir.get(), TRUE);
}

void InstallSpelling(WebKitWebView* view, WebKitUserContentManager* manager,
                     std::vector<std::string> languages) {
  if (languages.empty()) return;
  auto* s = new Spelling{GObjectPtr<WebKitWebContext>(
                             WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)))),
                         std::move(languages)};
  // js/typing.js is in every frame of ours (the page scripts' table) and tells on this
  // channel; without it, it does nothing.
  std::string world(kBridgeWorld);
  std::string channel(kTypingChannel);
  std::string signal = "script-message-received::" + channel;
  g_signal_connect_data(
      manager, signal.c_str(), G_CALLBACK(onTyping), s,
      [](gpointer d, GClosure*) { delete static_cast<Spelling*>(d); }, GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_in_world(manager, channel.c_str(),
                                                                       world.c_str());
}

}  // namespace vestrel::shell::gtk
