// What pages ask of the window (notifications, camera, microphone, reading the clipboard):
// WebKit's requests and permission queries answered by the portable policy, the prompt that
// asks the user, and the decisions kept in $XDG_STATE_HOME/<app id>/permissions.json.
// WebKit denies every request nobody handles, so each one is answered here.

#include "platform/shell/gtk/permissions.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/shell/gtk/clipboard_gate.h"
#include "platform/shell/gtk/dialogs.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"
#include "platform/shell/log.h"
#include "platform/shell/permissions.h"
#include "platform/shell/texts.h"

namespace vestrel::shell::gtk {

// What the user allowed or refused pages, and the file it is kept in (empty without an app
// id: nothing kept on disk).
struct PermissionStore {
  PermissionMemory Memory;
  std::string Path;
};

namespace {

constexpr const char* kFileName = "permissions.json";

Ask classify(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Ask::Notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return Ask::ClipboardRead;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return Ask::ScreenCapture;
    bool audio = webkit_user_media_permission_is_for_audio_device(media);
    bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) return Ask::CameraAndMicrophone;
    if (video) return Ask::Camera;
    if (audio) return Ask::Microphone;
    return Ask::Other;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return Ask::DeviceNames;
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return Ask::Geolocation;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return Ask::MediaKeys;
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) return Ask::WebsiteData;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return Ask::PointerLock;
  return Ask::Other;
}

// Frames inside the window are refused by the frame guard before their requests get here;
// what is left is the top-level document, ours while the view shows our origin. A script's
// paste gets past the guard, so a clipboard request counts as the top document's only while
// the gate shows it handling the user's input.
Asker asker(State& s, Ask what) {
  bool ours = s.View && IsOurURI(webkit_web_view_get_uri(s.View));
  if (what == Ask::ClipboardRead) {
    return Asker{ours && TopDocumentAsksClipboard(s), ours};
  }
  return Asker{ours, ours};
}

void keep(State& s) {
  if (s.Permissions->Path.empty()) return;
  if (auto ok = s.Permissions->Memory.Save(s.Permissions->Path); !ok) {
    Logf("cannot keep the permissions: %s", ok.error().Message().c_str());
  }
}

// WebKit answers Notification.permission from lists it gives each new page process; the
// page's process that is running learns a decision from the request itself.
void tellNotificationDecision(State& s) {
  if (!s.View) return;
  WebKitWebContext* context = webkit_web_view_get_context(s.View);
  GList* allowed = nullptr;
  GList* refused = nullptr;
  std::string origin(kOrigin);
  WebKitSecurityOrigin* ours = webkit_security_origin_new_for_uri((origin + "/").c_str());
  switch (s.Permissions->Memory.Get(Permission::Notifications)) {
    case PermissionState::Granted:
      allowed = g_list_append(allowed, ours);
      break;
    case PermissionState::Denied:
      refused = g_list_append(refused, ours);
      break;
    case PermissionState::Prompt:
      break;
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, refused);
  g_list_free(allowed);
  g_list_free(refused);
  webkit_security_origin_unref(ours);
}

void onInitializeNotifications(WebKitWebContext*, gpointer data) {
  if (auto state = LiveState(data)) tellNotificationDecision(*state);
}

// The user's answer to the prompt of request; a closed prompt's too.
void onPromptAnswered(const std::weak_ptr<State>& shell, WebKitPermissionRequest* request, Ask what,
                      int response) {
  bool answered = response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT;
  bool granted = response == GTK_RESPONSE_ACCEPT;
  auto state = shell.lock();
  if (!state || state->Closed) {
    granted = false;
    answered = false;
  } else if (!IsOurURI(webkit_web_view_get_uri(state->View))) {
    granted = false;  // the page that asked is gone
  } else if (answered) {
    Remember(state->Permissions->Memory, what, granted);
    keep(*state);
    if (what == Ask::Notifications) tellNotificationDecision(*state);
  }
  if (granted) {
    webkit_permission_request_allow(request);
  } else {
    // Also a closed prompt: refused this once, asked again next time.
    webkit_permission_request_deny(request);
  }
}

void showPrompt(State& s, WebKitPermissionRequest* request, Ask what) {
  ShowPrompt(s, texts::PermissionQuestion(s.Title, what),
             [shell = s.weak_from_this(), request = Ref(request), what](int response) {
               onPromptAnswered(shell, request.get(), what, response);
             });
}

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto state = LiveState(data);
  if (!state) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  Ask what = classify(request);
  switch (Decide(what, asker(*state, what), state->Permissions->Memory)) {
    case Answer::Grant:
      webkit_permission_request_allow(request);
      break;
    case Answer::Deny:
      webkit_permission_request_deny(request);
      break;
    case Answer::Prompt:
      showPrompt(*state, request, what);
      break;
  }
  return TRUE;
}

gboolean onQueryPermission(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
  auto state = LiveState(data);
  if (!state) return FALSE;
  const char* name = webkit_permission_state_query_get_name(query);
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  GCharPtr originText(origin ? webkit_security_origin_to_string(origin) : nullptr);
  auto answer =
      QueryState(name ? name : "", originText ? originText.get() : "", state->Permissions->Memory);
  if (!answer) return FALSE;
  switch (*answer) {
    case PermissionState::Granted:
      webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
      break;
    case PermissionState::Denied:
      webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
      break;
    case PermissionState::Prompt:
      webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_PROMPT);
      break;
  }
  return TRUE;
}

}  // namespace

void InstallPermissions(const std::shared_ptr<State>& state, WebKitWebView* view) {
  auto store = std::make_shared<PermissionStore>();
  if (!state->AppID.empty()) {
    GCharPtr path(
        g_build_filename(g_get_user_state_dir(), state->AppID.c_str(), kFileName, nullptr));
    store->Path = path.get();
    store->Memory = PermissionMemory::Load(store->Path);
  }
  state->Permissions = std::move(store);
  ConnectWithState(view, "permission-request", G_CALLBACK(onPermissionRequest), state);
  ConnectWithState(view, "query-permission-state", G_CALLBACK(onQueryPermission), state);
  WebKitWebContext* context = webkit_web_view_get_context(view);
  ConnectWithState(context, "initialize-notification-permissions",
                   G_CALLBACK(onInitializeNotifications), state);
  tellNotificationDecision(*state);
}

bool NotificationsAllowed(State& state) {
  return state.Permissions &&
         state.Permissions->Memory.Get(Permission::Notifications) == PermissionState::Granted;
}

void ResetPermissions(State& state) {
  state.Permissions->Memory.Forget();
  keep(state);
  tellNotificationDecision(state);
}

}  // namespace vestrel::shell::gtk
