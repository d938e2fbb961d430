#pragma once
// The web view's cookie store and the app's cookies of our origin.

#include <functional>
#include <memory>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/base/result.h"
#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

struct State;

// Puts cookies of our origin into the web view's cookie store, waiting on the calling (UI)
// thread: the first load must carry them. Host-only on 127.0.0.1, on their path, with their
// expiry (the store reports them back to the app as it holds them, so a cookie given
// without its expiry would come back a session cookie and be dropped from the session file).
Result<void> GiveCookies(WebKitWebContext* context, const std::vector<WebViewCookie>& cookies);
// Tells hook (Options::OnPageCookies), on a call thread, the cookies of our origin that pages
// may see, as the store holds them, whenever it changed; nothing without a hook.
void WatchPageCookies(const std::shared_ptr<State>& state, WebKitWebContext* context,
                      std::function<void(std::vector<WebViewCookie>)> hook);

}  // namespace vestrel::shell::gtk
