#pragma once
// WebKit's permission requests and queries answered by the portable policy, with a prompt
// where it asks the user.

#include <memory>

#include <webkit2/webkit2.h>

namespace vestrel::shell::gtk {

struct State;
// What the user allowed or refused pages (State::Permissions); UI thread only.
struct PermissionStore;

// Before the first page loads.
void InstallPermissions(const std::shared_ptr<State>& state, WebKitWebView* view);
// «Сбросить разрешения»: every page asks again.
void ResetPermissions(State& state);
// Whether the user allowed our pages notifications, as of now.
bool NotificationsAllowed(State& state);

}  // namespace vestrel::shell::gtk
