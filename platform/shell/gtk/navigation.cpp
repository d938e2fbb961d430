// Keeps the view on our origin. A policy decision cannot tell which frame it is for, so the
// rules combine what each signal does know: a navigation the user started towards an http(s)
// page elsewhere goes to the default browser instead; one without a user gesture may load
// (frames show foreign content) but is stopped at its response if it would replace our top
// document; other schemes are never handed to the system.

#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

bool hasPrefix(const char* s, const char* prefix) {
  return s && g_ascii_strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

bool isWeb(const char* uri) {
  return hasPrefix(uri, "http://") || hasPrefix(uri, "https://");
}

// Documents that belong to whichever frame made them.
bool isLocalDocument(const char* uri) {
  return hasPrefix(uri, "about:") || hasPrefix(uri, "data:") || hasPrefix(uri, "blob:");
}

// An answer the view would not show: one of a type it cannot display, or one that names
// a file to save it as. WebKit hides the headers of a custom scheme's answers, but derives
// that name from Content-Disposition; a name comes with "attachment" in practice.
bool isFileToSave(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* name = response ? webkit_uri_response_get_suggested_filename(response) : nullptr;
  return name && *name;
}

void noteUserAction(State& state, WebKitNavigationAction* action) {
  if (!webkit_navigation_action_is_user_gesture(action)) return;
  state.NoteUserNavigation(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
}

void openFromAction(State& state, WebKitWebView* view, WebKitNavigationAction* action) {
  noteUserAction(state, action);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (IsOurURI(uri)) {
    // One window: pages of ours open in it. Our own pages open theirs in place (the page
    // scripts see to that), so a new window of our origin is another origin's frame's
    // doing, and its page loads without the session, under a ticket that says so.
    auto requestURI = RequestURIOf(uri);
    if (!requestURI || !state.Serve.Navigations) {
      // A blob: of ours holds what a page of ours made; it asks nothing of the service.
      webkit_web_view_load_request(view, request);
      return;
    }
    std::string away =
        std::string(kOrigin) + state.Serve.Navigations->Issue({*requestURI, false, false});
    webkit_web_view_load_uri(view, away.c_str());
  } else if (webkit_navigation_action_is_user_gesture(action)) {
    LaunchExternal(state, uri);
  }
}

gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto state = LiveState(data);
  if (!state) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      noteUserAction(*state, action);
      if (IsOurURI(uri) || isLocalDocument(uri)) return FALSE;
      if (isWeb(uri)) {
        if (!webkit_navigation_action_is_user_gesture(action)) return FALSE;
        LaunchExternal(*state, uri);
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      openFromAction(*state, view, action);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = webkit_uri_request_get_uri(request);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) && !IsOurURI(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (!IsOurURI(uri)) return FALSE;
      // No content: the view stays on the page it shows, as in a browser (the shell answers
      // so when a navigation was redirected to the default browser). It is no file to save.
      if (WebKitURIResponse* r = webkit_response_policy_decision_get_response(response)) {
        guint status = webkit_uri_response_get_status_code(r);
        if (status == 204 || status == 205) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      if (!isFileToSave(response)) return FALSE;
      // A save dialog nobody asked for is not offered: only after the user acted.
      if (!state->UserActedLately()) {
        std::fprintf(stderr, "perch: a file answered without a user's action is not saved\n");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (hasPrefix(uri, "blob:")) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      // WebKit would only fail to download it; a body of another method cannot be sent
      // again, so only GET answers are saved. (The request of a plain navigation names no
      // method.)
      const char* method = webkit_uri_request_get_http_method(request);
      if (!method || g_strcmp0(method, "GET") == 0) {
        DownloadFromOrigin(state, uri);
      } else {
        std::fprintf(stderr, "perch: a file answered to %s %s is not saved\n", method, uri);
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  // Normally settled by the new-window decision; this covers windows opened without one.
  if (auto state = LiveState(data)) openFromAction(*state, view, action);
  return nullptr;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  // A load we stopped, or one elsewhere, leaves the current page as it is; only a failure of
  // our own origin shows WebKit's error page.
  if (!IsOurURI(uri)) return TRUE;
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return TRUE;
  if (error && error->domain == WEBKIT_POLICY_ERROR) return TRUE;
  return FALSE;
}

// WebKit keeps what a custom scheme answered fresh in its memory for the whole life of the
// page's process, whatever the answer's Cache-Control says, and across a change of account.
// So the memory is emptied whenever the window starts loading a page: every page asks the
// asset handler again, whose own cache follows the service's rules and knows whose cookies
// an answer was fetched with, while the uses of one file within a page still share one
// answer. (Without the memory at all, a picture used 24 times on a page was asked for 24
// times, and a page load took 1.15-1.23x the browser's instead of 0.96-1.06x.)
void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_STARTED) return;
  WebKitWebsiteDataManager* data =
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
  webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_MEMORY_CACHE, 0, nullptr, nullptr,
                                    nullptr);
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto state = LiveState(data);
  if (!state || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Reload once; a page that brings its process down at once is not retried in a loop, and
  // the user is told instead of being left with an empty window.
  gint64 now = g_get_monotonic_time();
  bool again = now - state->LastCrashReload < 10 * G_USEC_PER_SEC;
  PageProcessEnded(*state, view, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT, again);
  if (again) return;
  state->LastCrashReload = now;
  webkit_web_view_reload(view);
}

bool isEditingAction(WebKitContextMenuAction a) {
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      return true;
    default:
      return false;
  }
}

// Plain page areas get no menu; fields and selected text keep only their editing items.
gboolean onContextMenu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*,
                       WebKitHitTestResult* hit, gpointer) {
  // A developer who turned the inspector on gets WebKit's whole menu, «Исследовать элемент»
  // included.
  if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
    RelabelContextMenu(menu);
    return FALSE;
  }
  if (!webkit_hit_test_result_context_is_editable(hit) &&
      !webkit_hit_test_result_context_is_selection(hit)) {
    return TRUE;
  }
  std::vector<WebKitContextMenuItem*> drop;
  bool lastWasSeparator = true;  // drops leading separators too
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    bool keep = separator ? !lastWasSeparator
                          : isEditingAction(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      drop.push_back(item);
      continue;
    }
    lastWasSeparator = separator;
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  if (auto* last = webkit_context_menu_last(menu);
      last && webkit_context_menu_item_is_separator(last)) {
    webkit_context_menu_remove(menu, last);
  }
  RelabelContextMenu(menu);
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

bool IsOurURI(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  if (u.starts_with("blob:")) u.remove_prefix(5);  // blob URLs our pages made
  if (!u.starts_with(kOrigin)) return false;
  u.remove_prefix(kOrigin.size());
  return u.empty() || u[0] == '/' || u[0] == '?' || u[0] == '#';
}

void InstallNavigation(const std::shared_ptr<State>& state, WebKitWebView* view) {
  ConnectWithState(view, "decide-policy", G_CALLBACK(onDecidePolicy), state);
  ConnectWithState(view, "create", G_CALLBACK(onCreate), state);
  ConnectWithState(view, "load-failed", G_CALLBACK(onLoadFailed), state);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  ConnectWithState(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), state);
  ConnectWithState(view, "context-menu", G_CALLBACK(onContextMenu), state);
}

}  // namespace vestrel::shell::gtk
