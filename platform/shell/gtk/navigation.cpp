// Wires the view's navigation signals to the portable policy (navigation_policy.h), which
// decides what the view may load, what opens outside and what is saved; this file gathers
// what the engine says of each and carries the answer out.

#include "platform/shell/gtk/navigation.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/shell/gtk/context_menu.h"
#include "platform/shell/gtk/external.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/navigation_policy.h"

namespace vestrel::shell::gtk {
namespace {

// The policy reads no clock for these calls itself; the time of each event is handed in with the
// question.
NavigationPolicy::Clock::time_point now() {
  return NavigationPolicy::Clock::now();
}

// The string belongs to the action's request and may be null, so callers pass the policy an empty
// string in that case. It must not be freed or kept beyond the action.
const char* uriOf(WebKitNavigationAction* action) {
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

// The view loads uri itself, marked as another origin's doing, so its page comes without the
// session (the window's own load would otherwise count as the window's: Sec-Fetch-Site
// "none").
void loadAsForeign(WebKitWebView* view, const char* uri) {
  GObjectPtr<WebKitURIRequest> away(webkit_uri_request_new(uri));
  // WebKit has no header block to give for a request that is not HTTP. The load sits inside this
  // check, so an address that cannot carry the mark is not loaded at all, rather than loaded as
  // the window's own.
  if (SoupMessageHeaders* h = webkit_uri_request_get_http_headers(away.get())) {
    std::string mark(kForeignInitiatorHeader);
    // Replace, not append: the header ends up with the single value "1".
    soup_message_headers_replace(h, mark.c_str(), "1");
    webkit_web_view_load_request(view, away.get());
  }
}

// Shared by the new-window decision and the "create" signal. Whatever the policy answers, no
// second view is made: the address goes into this view, to the browser, or nowhere.
void openNewWindow(State& state, WebKitWebView* view, WebKitNavigationAction* action) {
  const char* uri = uriOf(action);
  switch (state.Policy.NewWindow(uri ? uri : "", webkit_navigation_action_is_user_gesture(action),
                                 now())) {
    case NewWindowAnswer::LoadHereAsForeign:
      loadAsForeign(view, uri);
      break;
    case NewWindowAnswer::OpenInBrowser:
      LaunchExternal(state, uri);
      break;
    case NewWindowAnswer::Drop:
      break;
  }
}

// Collects what the policy needs to judge an answer before its body is shown or saved. Without a
// response object, the status code and NamesFile keep the defaults of AnswerFacts.
AnswerFacts factsOf(WebKitResponsePolicyDecision* decision) {
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  AnswerFacts facts;
  facts.URI = uri ? uri : "";
  // True for the document of the top frame only; a document loaded into an iframe does not count.
  facts.TopDocument = webkit_response_policy_decision_is_main_frame_main_resource(decision);
  facts.Displayable = webkit_response_policy_decision_is_mime_type_supported(decision);
  if (WebKitURIResponse* r = webkit_response_policy_decision_get_response(decision)) {
    facts.StatusCode = static_cast<int>(webkit_uri_response_get_status_code(r));
    // WebKit derives the name from Content-Disposition.
    const char* name = webkit_uri_response_get_suggested_filename(r);
    // An empty suggested name counts as no name.
    facts.NamesFile = name && *name;
  }
  return facts;
}

// Returns TRUE so that handlers can end with it: the decision is made, and WebKit must not apply
// its default.
gboolean ignore(WebKitPolicyDecision* decision) {
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// TRUE means that the decision was settled here; FALSE hands it to WebKit's default handling. Each
// path that returns TRUE must first have ignored the decision or turned it into a download.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto state = LiveState(data);
  // With the shell's state gone there is no policy to ask, so the request is refused instead of
  // falling through to WebKit's default.
  if (!state) return ignore(decision);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = uriOf(action);
      switch (state->Policy.Navigation(uri ? uri : "",
                                       webkit_navigation_action_is_user_gesture(action), now())) {
        case NavigationAnswer::Load:
          return FALSE;
        case NavigationAnswer::OpenInBrowser:
          LaunchExternal(*state, uri);
          return ignore(decision);
        case NavigationAnswer::Stop:
          return ignore(decision);
      }
      // Reached only by a value that none of the cases names; it is refused too.
      return ignore(decision);
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      openNewWindow(*state, view, action);
      // Ignored even when the policy wants the address loaded here, because that load is a
      // separate request started by loadAsForeign.
      return ignore(decision);
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      switch (state->Policy.Answer(factsOf(response), now())) {
        case AnswerDecision::EngineDecides:
          return FALSE;
        case AnswerDecision::Stop:
          return ignore(decision);
        case AnswerDecision::NotSavedUnasked:
          Logf("a file answered without a user's action is not saved");
          return ignore(decision);
        case AnswerDecision::Save:
          webkit_policy_decision_download(decision);
          return TRUE;
      }
      return ignore(decision);
    }
    default:
      return FALSE;
  }
}

GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  // Normally settled by the new-window decision; this covers windows opened without one.
  if (auto state = LiveState(data)) openNewWindow(*state, view, action);
  // Null tells WebKit that no new view was created.
  return nullptr;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  LoadError what = LoadError::Other;
  // g_error_matches accepts a null error and returns false, so a failure without details stays
  // Other.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    what = LoadError::Cancelled;
  } else if (error && error->domain == WEBKIT_POLICY_ERROR) {
    what = LoadError::Policy;
  }
  // TRUE: handled, so WebKit shows no error page.
  return !ShowsEngineErrorPage(uri ? uri : "", what);
}

// Custom items fail this test as well. The "context-menu" handler of paste.cpp swaps the stock
// Paste for a custom item, so it has to run after onContextMenu here, or its item would be
// dropped.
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
    // TRUE suppresses the menu.
    return TRUE;
  }
  // Removal waits until the walk is over, since taking an item out would free the list node the
  // loop stands on.
  std::vector<WebKitContextMenuItem*> drop;
  bool lastWasSeparator = true;  // drops leading separators too
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    bool separator = webkit_context_menu_item_is_separator(item);
    // A separator stays only after a kept item. With Copy, separator, a dropped search item,
    // separator, Select All, the dropped item leaves lastWasSeparator true, so the second
    // separator goes and one remains between Copy and Select All.
    bool keep = separator ? !lastWasSeparator
                          : isEditingAction(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      drop.push_back(item);
      continue;
    }
    lastWasSeparator = separator;
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // The loop keeps no two separators in a row, so at most one is left at the end and a single
  // check is enough.
  if (auto* last = webkit_context_menu_last(menu);
      last && webkit_context_menu_item_is_separator(last)) {
    webkit_context_menu_remove(menu, last);
  }
  RelabelContextMenu(menu);
  // If nothing survived, TRUE keeps an empty menu from popping up.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

// Handlers of one signal run in the order they were connected, so this call must precede
// InstallPaste on the same view for the menu filter to see the stock Paste item.
void InstallNavigation(const std::shared_ptr<State>& state, WebKitWebView* view) {
  ConnectWithState(view, "decide-policy", G_CALLBACK(onDecidePolicy), state);
  ConnectWithState(view, "create", G_CALLBACK(onCreate), state);
  ConnectWithState(view, "load-failed", G_CALLBACK(onLoadFailed), state);
  ConnectWithState(view, "context-menu", G_CALLBACK(onContextMenu), state);
}

}  // namespace vestrel::shell::gtk
