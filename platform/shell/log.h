#pragma once
// The shell's own messages (a download that failed, a file not saved, a handler that threw):
// one line each, to where the app keeps its diagnostics, so that a parent or a support
// person finds them beside the app's own lines instead of on a terminal nobody sees.

#include <functional>
#include <string_view>

namespace vestrel::shell {

// Gets one message a call, without a line break, from any thread.
using LogSink = std::function<void(std::string_view message)>;

// Where messages go from now on; empty: standard error, as "perch: message". Run installs
// the sink of its options before it does anything else.
void SetLogSink(LogSink sink);

void Log(std::string_view message);
// printf-style; a message longer than a few kilobytes is cut.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vestrel::shell
