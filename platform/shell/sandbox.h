#pragma once
// Confining the web view's page processes: whether this system can do it the way the engine
// does (bubblewrap making new namespaces, xdg-dbus-proxy filtering the session bus), and
// which of the user's paths the window's features need inside beyond what the engine binds
// itself. Portable: the backend turns the engine's sandbox on from what these say.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace vestrel::shell {

// The helpers at the paths the engine was built to run them from.
struct SandboxTools {
  std::string Bubblewrap = "/usr/bin/bwrap";
  std::string DBusProxy = "/usr/bin/xdg-dbus-proxy";
};

// Succeeds when page processes can be confined here. The engine itself gives up on a
// failing bubblewrap only inside some containers; elsewhere the page's process would die
// at every start (no user namespaces allowed, an AppArmor or kernel policy that forbids
// them) and a missing helper ends the whole app. So this runs bubblewrap once with the
// namespaces the engine asks for, bounded by wait, and says in a line why not when it
// cannot, with bubblewrap's own words.
Result<void> ProbeSandbox(const SandboxTools& tools = {},
                          std::chrono::milliseconds wait = std::chrono::seconds(5));

struct SandboxPath {
  std::string Path;
  bool ReadOnly = true;
};

using EnvLookup = std::function<const char*(const char* name)>;

// What the page's process needs of the user's beyond the engine's own binds, where it
// exists: the PipeWire socket, the page's way to cameras and microphones (the engine binds
// PulseAudio's socket, ALSA, the GPU, fonts, GStreamer and the display itself, no camera
// nodes, and refuses device nodes from an app). Nothing else: the app's own files stay
// outside.
std::vector<SandboxPath> SandboxPaths(const EnvLookup& env);

}  // namespace vestrel::shell
