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
inline constexpr std::string_view kReservedPrefix = "/__vestrel/";
inline constexpr std::string_view kRuntimeScriptPath = "/__vestrel/runtime.js";
inline constexpr std::string_view kBridgeScriptPath = "/__vestrel/ipc.js";

}  // namespace vestrel::shell
