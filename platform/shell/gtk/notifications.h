#pragma once
// A page's notifications shown through the application's GNotification; a click brings the
// window forward and reaches the page.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;
// The notifications pages showed (State::Notifications); UI thread only.
class NotificationCenter;

void InstallNotifications(const std::shared_ptr<State>& state, WebKitWebView* view);

}  // namespace vestrel::shell::gtk
