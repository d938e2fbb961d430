#pragma once
// Names of the shell that code outside it needs without linking it: the backend learns
// the shell's name from a request header, and HTML pages load its page-side scripts.

#include <cstdint>
#include <string>
#include <string_view>

namespace vestrel::shell {

// The shell's name as the page and the backend see it.
inline constexpr std::string_view kShellIdentifier = "perch";

// Our origin: the web view loads everything from "https://127.0.0.1:PORT", served by the
// shell in the app's own process (platform/shell/local_origin.h) with a certificate made for
// the launch, which the web view alone trusts. HTTPS for the engine's sake: only over TLS
// does it speak HTTP/2 to a site, and over HTTP/1.1 it sends a page's requests six at a
// time, each wave waiting on the service (a reload took 1.35x the browser's; 1.0x on h2).
// The port is known only once the shell listens, so kOrigin reads the one value the shell
// fixes before the window loads anything; before that it is "https://127.0.0.1:0", an
// address nothing answers.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The port of a user's origin, the same at every launch, so that what pages store (local
// storage, IndexedDB, service workers: kept per origin, and the port is part of the origin)
// is there again next time. The range lies below the kernel's ephemeral ports (32768-60999
// by default), which outgoing connections take at random; the users of one computer (uids
// from 1000 up, in practice) each get a port of their own.
inline constexpr uint16_t kPortBase = 24000;
inline constexpr uint16_t kPortSpan = 8000;
constexpr uint16_t PreferredOriginPort(uint32_t uid) {
  return static_cast<uint16_t>(kPortBase + uid % kPortSpan);
}

class OriginName {
 public:
  std::string_view view() const { return slot(); }
  operator std::string_view() const { return slot(); }
  size_t size() const { return slot().size(); }
  // "127.0.0.1:PORT": the one Host our origin's requests may carry.
  std::string_view host() const { return slot().substr(sizeof("https://") - 1); }
  friend bool operator==(std::string_view a, const OriginName& b) { return a == b.view(); }

  // Once per process, before any other thread reads it (Run, before the window exists).
  static void Set(uint16_t port) { slot() = "https://127.0.0.1:" + std::to_string(port); }

 private:
  static std::string& slot() {
    static std::string origin = "https://127.0.0.1:0";
    return origin;
  }
};
inline constexpr OriginName kOrigin{};

// The shell serves its page-side scripts itself, under a prefix no page of ours uses.
inline constexpr std::string_view kRuntimeScriptPath = "/__vestrel/runtime.js";
inline constexpr std::string_view kBridgeScriptPath = "/__vestrel/ipc.js";
// The two script elements that load them, runtime first, back to back: what every HTML
// page of our origin gets, whichever inserter puts it in.
inline constexpr std::string_view kScriptTags =
    "<script src=\"/__vestrel/runtime.js\"></script><script src=\"/__vestrel/ipc.js\"></script>";
static_assert(kScriptTags.find(kRuntimeScriptPath) < kScriptTags.find(kBridgeScriptPath) &&
                  kScriptTags.find(kBridgeScriptPath) != std::string_view::npos,
              "the tags must load the scripts, runtime first, where the shell serves them");

// The web view's per-launch secret for the door of our origin (door.h), HttpOnly.
inline constexpr std::string_view kDoorCookie = "__vestrel_door";

// A cookie of the web view's own, never the service's: the name of the session the app's jar
// holds (its account key), HttpOnly, set on the answer that changed the session and at start.
// Personal answers ("Cache-Control: private") reach the web view with "Vary: Cookie", so
// its caches keep them per session: nothing one account was answered matches a request of
// the next. The app's proxy never passes it on.
inline constexpr std::string_view kAccountCookie = "__vestrel_account";

// Set by the shell on a request that a document of another origin made (its images,
// scripts, forms, frame navigations), and removed from every request before that, so a
// page can neither set nor hide it. The app's proxy sends such requests without the
// service's cookies, as a browser sends SameSite cookies only with requests of their site,
// and never passes the header on.
inline constexpr std::string_view kForeignInitiatorHeader = "X-Vestrel-Foreign-Initiator";

}  // namespace vestrel::shell
