#pragma once
// What a page may ask of the window (notifications, camera, microphone, reading the
// clipboard), who may ask it, and what the user decided. Portable: a backend tells the
// policy what it knows about a request and renders the answer (a prompt, a grant, a denial).

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace vestrel::shell {

// What a request is for, as the backend can tell it.
enum class Ask {
  Notifications,
  Camera,
  Microphone,
  CameraAndMicrophone,
  ClipboardRead,
  // The names of cameras and microphones (enumerateDevices): follows what was decided
  // about the devices themselves, never asked on its own.
  DeviceNames,
  // A homework app needs none of these: denied without asking.
  Geolocation,
  MediaKeys,  // DRM
  WebsiteData,
  PointerLock,
  ScreenCapture,
  Other,
};

// The permissions whose decisions are kept, one each.
enum class Permission { Notifications, Camera, Microphone, ClipboardRead };
inline constexpr std::array<Permission, 4> kPermissions = {
    Permission::Notifications, Permission::Camera, Permission::Microphone,
    Permission::ClipboardRead};

// A kept decision, and what `navigator.permissions.query()` reports.
enum class PermissionState { Prompt, Granted, Denied };

// The decisions kept for the next run.
class PermissionMemory {
 public:
  PermissionState Get(Permission p) const { return states_[index(p)]; }
  void Set(Permission p, PermissionState s) { states_[index(p)] = s; }
  void Forget() { states_.fill(PermissionState::Prompt); }
  bool Empty() const;

  // The file's text; nothing when it does not read as kept decisions (not JSON, not an
  // object, a decision that is neither "granted" nor "denied"). Unknown names are skipped,
  // so a later version's file still gives what this one knows.
  static std::optional<PermissionMemory> Parse(std::string_view text);
  std::string JSON() const;

  // The file at path; a missing, unreadable or broken one is an empty memory.
  static PermissionMemory Load(const std::string& path);
  // Written whole to a temporary file beside path and renamed over it, so a crash mid-write
  // leaves the previous file; makes path's folder when missing.
  Result<void> Save(const std::string& path) const;

  friend bool operator==(const PermissionMemory&, const PermissionMemory&) = default;

 private:
  static size_t index(Permission p) { return static_cast<size_t>(p); }
  std::array<PermissionState, kPermissions.size()> states_{};
};

// Who is asking, as far as the backend can show it. Anything it cannot show is false.
struct Asker {
  bool TopFrame = false;   // the window's top-level document, not a frame inside it
  bool OurOrigin = false;  // a document of kOrigin
};

enum class Answer { Grant, Deny, Prompt };

// The answer to a request, given what was decided before.
Answer Decide(Ask ask, const Asker& who, const PermissionMemory& memory);

// After the prompt: what to keep. A closed prompt keeps nothing (it counts as a refusal for
// that request only).
void Remember(PermissionMemory& memory, Ask ask, bool granted);

// `navigator.permissions.query({name})` and `Notification.permission`, for a document of
// origin (as "scheme://host[:port]"); nothing for names the policy has no opinion of.
std::optional<PermissionState> QueryState(std::string_view name, std::string_view origin,
                                          const PermissionMemory& memory);

// The name a permission has in the kept file and in the Permissions API.
std::string_view PermissionName(Permission p);

}  // namespace vestrel::shell
