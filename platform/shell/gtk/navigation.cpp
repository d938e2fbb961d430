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
// a file to save it as (WebKit derives the name from Content-Disposition; a name comes with
// "attachment" in practice).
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
    // doing. The window's own load would count as the window's (Sec-Fetch-Site "none"), so
    // the shell marks it as not ours: its page loads without the session.
    GObjectPtr<WebKitURIRequest> away(webkit_uri_request_new(uri));
    if (SoupMessageHeaders* h = webkit_uri_request_get_http_headers(away.get())) {
      std::string mark(kForeignInitiatorHeader);
      soup_message_headers_replace(h, mark.c_str(), "1");
      webkit_web_view_load_request(view, away.get());
    }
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
      webkit_policy_decision_download(decision);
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
  ConnectWithState(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), state);
  ConnectWithState(view, "context-menu", G_CALLBACK(onContextMenu), state);
}

}  // namespace vestrel::shell::gtk
