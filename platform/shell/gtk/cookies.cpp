// The web view's cookie store and the app's cookies of our origin: on their way to the store
// as the first load starts, and told to the app whenever pages' cookies change there.

#include "platform/shell/gtk/cookies.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"

namespace vestrel::shell::gtk {
namespace {

// What the store's connection holds: the window's state, weakly, and the app's hook.
struct CookieWatch {
  std::weak_ptr<State> Shell;
  std::function<void(std::vector<WebViewCookie>)> Hook;
};
using WatchPtr = std::shared_ptr<const CookieWatch>;

void onAllCookies(GObject* source, GAsyncResult* result, gpointer data) {
  WatchPtr watch = *std::unique_ptr<WatchPtr>(static_cast<WatchPtr*>(data));
  auto s = watch->Shell.lock();
  GList* list =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  std::vector<WebViewCookie> page;
  for (GList* l = list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    if (!soup_cookie_get_http_only(c) &&
        g_strcmp0(soup_cookie_get_domain(c), std::string(kLoopbackHost).c_str()) == 0) {
      GDateTime* at = soup_cookie_get_expires(c);
      page.push_back({soup_cookie_get_name(c), soup_cookie_get_value(c), false,
                      soup_cookie_get_path(c), at ? g_date_time_to_unix(at) : 0});
    }
  }
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  if (!s || s->Closed) return;
  (void)s->Work->Post(Lane::Calls, [watch, page = std::move(page)]() mutable {
    try {
      watch->Hook(std::move(page));
    } catch (...) {
      Logf("OnPageCookies failed");
    }
  });
}

// Pages' cookies as the web view's store holds them, for the app whenever the store changed.
void onCookiesChanged(WebKitCookieManager* manager, gpointer data) {
  const WatchPtr& watch = PartOf<const CookieWatch>(data);
  if (!LiveState(watch->Shell)) return;
  webkit_cookie_manager_get_all_cookies(manager, nullptr, onAllCookies, new WatchPtr(watch));
}

}  // namespace

std::shared_ptr<CookieHandOver> GiveCookies(WebKitWebContext* context,
                                            const std::vector<WebViewCookie>& cookies) {
  auto handOver = std::make_shared<CookieHandOver>();
  WebKitCookieManager* manager = webkit_web_context_get_cookie_manager(context);
  for (const auto& c : cookies) {
    SoupCookie* cookie =
        soup_cookie_new(c.Name.c_str(), c.Value.c_str(), std::string(kLoopbackHost).c_str(),
                        c.Path.empty() ? "/" : c.Path.c_str(), -1);
    if (c.ExpiresUnix > 0) {
      GDateTime* at = g_date_time_new_from_unix_utc(c.ExpiresUnix);
      soup_cookie_set_expires(cookie, at);
      g_date_time_unref(at);
    }
    soup_cookie_set_http_only(cookie, c.HttpOnly);
    // Lax, not Strict: the engine sends no Strict cookie with the reload that follows a
    // crash of the page's process (that load has no site of its own to compare with), and
    // the door must let the window's own loads in. SameSite guards nothing here anyway: the
    // door and the verdict do.
    soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_LAX);
    ++handOver->Pending;
    webkit_cookie_manager_add_cookie(
        manager, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<CookieHandOver>> held(
              static_cast<std::shared_ptr<CookieHandOver>*>(data));
          CookieHandOver& h = **held;
          GError* raw = nullptr;
          if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                       &raw)) {
            GErrorPtr error(raw);
            if (h.Error.empty()) {
              h.Error = error ? error->message : "?";
              if (h.OnFailure) h.OnFailure();
            }
          }
          if (--h.Pending == 0 && h.OnAllGiven) std::exchange(h.OnAllGiven, nullptr)();
        },
        new std::shared_ptr<CookieHandOver>(handOver));
    soup_cookie_free(cookie);
  }
  return handOver;
}

void WatchPageCookies(const std::shared_ptr<State>& state, WebKitWebContext* context,
                      std::function<void(std::vector<WebViewCookie>)> hook) {
  if (!hook) return;
  ConnectWithPart(webkit_web_context_get_cookie_manager(context), "changed",
                  G_CALLBACK(onCookiesChanged),
                  std::make_shared<const CookieWatch>(CookieWatch{state, std::move(hook)}));
}

}  // namespace vestrel::shell::gtk
