#pragma once
// The web view's cookie store and the app's cookies of our origin.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "platform/shell/shell.h"

namespace vestrel::shell::gtk {

struct State;

// Cookies of our origin on their way into the web view's store: how many the store has not
// yet confirmed, and what went wrong with any. UI thread only.
struct CookieHandOver {
  int Pending = 0;
  std::string Error;
  std::function<void()> OnFailure;   // at the first refusal
  std::function<void()> OnAllGiven;  // once, when the last is confirmed
};

// Puts cookies of our origin into the web view's cookie store without waiting for them. The
// first load must carry them, and it does: the store is the network process's, and the
// engine asks that process for the page process's connection on the same channel, after
// these cookies, so no request of the page can reach the origin before they are in. Waiting
// instead held the window's start for the network process's launch (48 ms measured), before
// the page's process could even start. Host-only on 127.0.0.1, on their path, with their
// expiry (the store reports them back to the app as it holds them, so a cookie given
// without its expiry would come back a session cookie and be dropped from the session file).
std::shared_ptr<CookieHandOver> GiveCookies(WebKitWebContext* context,
                                            const std::vector<WebViewCookie>& cookies);
// Tells hook (Options::OnPageCookies), on a call thread, the cookies of our origin that pages
// may see, as the store holds them, whenever it changed; nothing without a hook.
void WatchPageCookies(const std::shared_ptr<State>& state, WebKitWebContext* context,
                      std::function<void(std::vector<WebViewCookie>)> hook);

}  // namespace vestrel::shell::gtk
