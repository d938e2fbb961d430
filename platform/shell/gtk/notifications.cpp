// A page's notifications on the desktop, through the application's GNotification: a
// notification server or a desktop portal shows them with the app's name and icon (the
// desktop entry's). A click brings the window forward and fires the page's click event;
// the page's close() withdraws the notification.

#include "platform/shell/gtk/notifications.h"

#include <map>
#include <string>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/permissions.h"
#include "platform/shell/gtk/single.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/gtk/window.h"

namespace vestrel::shell::gtk {

class NotificationCenter {
 public:
  // By the id the desktop knows them by; held until the page or the desktop closes them.
  std::map<std::string, GObjectPtr<WebKitNotification>> Shown;
};

namespace {

// The application's action that a click on one of our notifications activates, with the
// notification's id as its target.
constexpr const char* kAction = "perch-notification";
// The window of the latest Run: the action is the process's, a window is one Run's.
std::weak_ptr<State> current;

std::string desktopID(WebKitNotification* n) {
  return "page-" + std::to_string(webkit_notification_get_id(n));
}

void onClicked(GSimpleAction*, GVariant* target, gpointer) {
  auto state = current.lock();
  if (!state || state->Closed || !state->Notifications || !target) return;
  std::string id = g_variant_get_string(target, nullptr);
  auto& shown = state->Notifications->Shown;
  auto it = shown.find(id);
  if (state->Window) PresentWindow(state->Window);
  if (it == shown.end()) return;
  GObjectPtr<WebKitNotification> n = it->second;
  shown.erase(it);
  webkit_notification_clicked(n.get());
}

void onClosed(WebKitNotification* n, gpointer data) {
  auto state = LiveState(data);
  if (!state || !state->Notifications) return;
  std::string id = desktopID(n);
  if (state->Notifications->Shown.erase(id) == 0) return;
  if (GApplication* app = TheApplication()) g_application_withdraw_notification(app, id.c_str());
}

gboolean onShow(WebKitWebView* view, WebKitNotification* n, gpointer data) {
  auto state = LiveState(data);
  // Only our page may notify; anything else is dropped, never shown by WebKit's default.
  if (!state || !state->Notifications || !IsOurURI(webkit_web_view_get_uri(view))) return TRUE;
  // The page's process answers from what it was told when it started; the user may have
  // forgotten or refused since («Сбросить разрешения»), and that holds from now on.
  if (!NotificationsAllowed(*state)) {
    webkit_notification_close(n);
    return TRUE;
  }
  GApplication* app = TheApplication();
  if (!app || !g_application_get_is_registered(app)) return FALSE;  // WebKit's own way
  std::string id = desktopID(n);
  const char* title = webkit_notification_get_title(n);
  GObjectPtr<GNotification> desktop(g_notification_new(title ? title : ""));
  const char* body = webkit_notification_get_body(n);
  if (body && *body) g_notification_set_body(desktop.get(), body);
  std::string action = std::string("app.") + kAction;
  g_notification_set_default_action_and_target(desktop.get(), action.c_str(), "s", id.c_str());
  g_application_send_notification(app, id.c_str(), desktop.get());
  if (state->Notifications->Shown.emplace(id, Ref(n)).second) {
    ConnectWithState(n, "closed", G_CALLBACK(onClosed), state);
  }
  return TRUE;
}

}  // namespace

void InstallNotifications(const std::shared_ptr<State>& state, WebKitWebView* view) {
  state->Notifications = std::make_shared<NotificationCenter>();
  current = state;
  if (GApplication* app = TheApplication()) {
    if (!g_action_map_lookup_action(G_ACTION_MAP(app), kAction)) {
      GObjectPtr<GSimpleAction> act(g_simple_action_new(kAction, G_VARIANT_TYPE_STRING));
      g_signal_connect(act.get(), "activate", G_CALLBACK(onClicked), nullptr);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(act.get()));
    }
  }
  ConnectWithState(view, "show-notification", G_CALLBACK(onShow), state);
}

}  // namespace vestrel::shell::gtk
