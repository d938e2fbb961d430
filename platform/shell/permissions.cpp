/*
 * Keeps the user's decisions on page permissions and answers requests from them. Decide turns a
 * request into a grant, a denial or a prompt; after a prompt, Remember puts the outcome into the
 * PermissionMemory, which Save and Load carry between runs as JSON. Prompt stands for "not decided
 * yet": it is the starting value and is left out of the file. QueryState reports from the same
 * memory without changing it.
 */
#include "platform/shell/permissions.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/base/fd.h"
#include "platform/base/file.h"
#include "platform/shell/identity.h"

namespace vestrel::shell {
namespace {

// A kept file is a handful of names; anything much larger is not ours.
constexpr uint64_t kMaxFileBytes = 64 * 1024;

// Meant for decided states only, since Prompt would also come out as "denied"; JSON filters it out
// before calling.
std::string_view stateName(PermissionState s) {
  return s == PermissionState::Granted ? "granted" : "denied";
}

Answer fromState(PermissionState s) {
  switch (s) {
    case PermissionState::Granted:
      return Answer::Grant;
    case PermissionState::Denied:
      return Answer::Deny;
    case PermissionState::Prompt:
      break;
  }
  return Answer::Prompt;
}

}  // namespace

// These strings are the kept file's keys: after a change to one, Parse would skip the decisions
// stored under the old name.
std::string_view PermissionName(Permission p) {
  switch (p) {
    case Permission::Notifications:
      return "notifications";
    case Permission::Camera:
      return "camera";
    case Permission::Microphone:
      return "microphone";
    case Permission::ClipboardRead:
      return "clipboard-read";
  }
  return {};
}

bool PermissionMemory::Empty() const {
  for (auto s : states_) {
    if (s != PermissionState::Prompt) return false;
  }
  return true;
}

std::optional<PermissionMemory> PermissionMemory::Parse(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which is not an object and so
  // fails the next check.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  PermissionMemory m;
  for (Permission p : kPermissions) {
    auto it = j.find(std::string(PermissionName(p)));
    if (it == j.end()) continue;
    if (!it->is_string()) return std::nullopt;
    const auto& v = it->get_ref<const std::string&>();
    if (v == "granted") {
      m.Set(p, PermissionState::Granted);
    } else if (v == "denied") {
      m.Set(p, PermissionState::Denied);
    } else {
      // One bad value under a known name rejects the whole text: with camera "granted" and
      // microphone "yes", the camera's grant is not kept either. Even "prompt" is refused here.
      return std::nullopt;
    }
  }
  return m;
}

std::string PermissionMemory::JSON() const {
  nlohmann::json j = nlohmann::json::object();
  for (Permission p : kPermissions) {
    if (Get(p) != PermissionState::Prompt) j[std::string(PermissionName(p))] = stateName(Get(p));
  }
  return j.dump(2) + "\n";
}

PermissionMemory PermissionMemory::Load(const std::string& path) {
  auto text = readWholeFile(path, ReadLimits{kMaxFileBytes, false});
  if (!text) return {};
  return Parse(*text).value_or(PermissionMemory{});
}

Result<void> PermissionMemory::Save(const std::string& path) const {
  // A bare file name, or a file directly under the root, has no folder to make.
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto ec = makeDirs(path.substr(0, slash), 0700)) {
      return Fail(Error("cannot make the folder of " + path, ec));
    }
  }
  // On the disk before the name points at it: a crash then leaves the old file or the new.
  if (auto saved = replaceFile(path, JSON()); !saved) return Fail(saved.error());
  return {};
}

// The first group is denied whoever asks. For the rest the asker is checked before the memory is
// used, so a kept grant does not extend to an embedded frame or another origin.
Answer Decide(Ask ask, const Asker& who, const PermissionMemory& memory) {
  switch (ask) {
    case Ask::Geolocation:
    case Ask::MediaKeys:
    case Ask::WebsiteData:
    case Ask::PointerLock:
    case Ask::ScreenCapture:
    case Ask::Other:
      return Answer::Deny;
    default:
      break;
  }
  if (!who.TopFrame || !who.OurOrigin) return Answer::Deny;
  auto camera = memory.Get(Permission::Camera), mic = memory.Get(Permission::Microphone);
  switch (ask) {
    case Ask::Notifications:
      return fromState(memory.Get(Permission::Notifications));
    case Ask::ClipboardRead:
      return fromState(memory.Get(Permission::ClipboardRead));
    case Ask::Camera:
      return fromState(camera);
    case Ask::Microphone:
      return fromState(mic);
    case Ask::CameraAndMicrophone:
      // One denied device settles the pair: granted with denied gives Deny, while granted with
      // undecided gives Prompt.
      if (camera == PermissionState::Denied || mic == PermissionState::Denied) return Answer::Deny;
      if (camera == PermissionState::Granted && mic == PermissionState::Granted) {
        return Answer::Grant;
      }
      return Answer::Prompt;
    case Ask::DeviceNames:
      // One granted device is enough; with neither granted the answer is Deny even if both are
      // undecided, so this request raises no prompt.
      return camera == PermissionState::Granted || mic == PermissionState::Granted ? Answer::Grant
                                                                                   : Answer::Deny;
    default:
      return Answer::Deny;
  }
}

void Remember(PermissionMemory& memory, Ask ask, bool granted) {
  auto s = granted ? PermissionState::Granted : PermissionState::Denied;
  switch (ask) {
    case Ask::Notifications:
      return memory.Set(Permission::Notifications, s);
    case Ask::ClipboardRead:
      return memory.Set(Permission::ClipboardRead, s);
    case Ask::Camera:
      return memory.Set(Permission::Camera, s);
    case Ask::Microphone:
      return memory.Set(Permission::Microphone, s);
    // The joint prompt has a single answer, kept for both devices and replacing what was stored
    // for either.
    case Ask::CameraAndMicrophone:
      memory.Set(Permission::Camera, s);
      return memory.Set(Permission::Microphone, s);
    default:
      return;  // never asked, so nothing to keep
  }
}

std::optional<PermissionState> QueryState(std::string_view name, std::string_view origin,
                                          const PermissionMemory& memory) {
  for (Permission p : kPermissions) {
    if (name != PermissionName(p)) continue;
    // Another origin is told Denied whatever the memory holds, in line with Decide. The comparison
    // is exact, so origin must be spelled just as kOrigin is.
    if (origin != kOrigin) return PermissionState::Denied;
    return memory.Get(p);
  }
  for (std::string_view never : {"geolocation", "display-capture"}) {
    if (name == never) return PermissionState::Denied;
  }
  return std::nullopt;
}

}  // namespace vestrel::shell
