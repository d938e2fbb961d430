#pragma once
// Names of the shell that code outside it needs without linking it: the backend learns
// the shell's name from a request header, and HTML pages load its page-side scripts.

#include <string_view>

namespace vestrel::shell {

// The shell's name as the page and the backend see it.
inline constexpr std::string_view kShellIdentifier = "perch";

// Our origin: the web view loads everything from here.
inline constexpr std::string_view kScheme = "vestrel";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "vestrel://app";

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

// Set by the shell on a request that a document of another origin made (its images,
// scripts, forms, frame navigations), and removed from every request before that, so a
// page can neither set nor hide it. The app's proxy sends such requests without the
// service's cookies, as a browser sends SameSite cookies only with requests of their site,
// and never passes the header on.
inline constexpr std::string_view kForeignInitiatorHeader = "X-Vestrel-Foreign-Initiator";

}  // namespace vestrel::shell
