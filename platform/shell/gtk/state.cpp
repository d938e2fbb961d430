/*
 * Signal handlers reach the window's state through a heap-held weak pointer, locked and checked
 * against Closed on each call, so a late signal gets null.
 */
#include "platform/shell/gtk/state.h"

#include <string_view>

#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/navigation_policy.h"

namespace vestrel::shell::gtk {

void ConnectWithState(gpointer instance, const char* signal, GCallback handler,
                      const std::shared_ptr<State>& state) {
  g_signal_connect_data(
      instance, signal, handler, new std::weak_ptr<State>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); },
      GConnectFlags(0));
}

void State::Quit() {
  // This only marks the loop to stop and returns, so the dialogs are still closed below.
  if (Loop) g_main_loop_quit(Loop);
  CloseDialogs(*this);
}

std::shared_ptr<State> LiveState(gpointer data) {
  // The cast holds only for data that ConnectWithState allocated, not a plain State pointer.
  return LiveState(*static_cast<std::weak_ptr<State>*>(data));
}

std::shared_ptr<State> LiveState(const std::weak_ptr<State>& shell) {
  auto state = shell.lock();
  return state && !state->Closed ? state : nullptr;
}

bool IsOurURI(const char* uri) {
  return uri && shell::IsOurURI(std::string_view(uri));
}

}  // namespace vestrel::shell::gtk
