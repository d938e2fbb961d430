#include "platform/shell/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/shell/identity.h"

namespace vestrel::shell {
namespace {

std::mutex sinkMu;
LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

void SetLogSink(LogSink s) {
  std::lock_guard lock(sinkMu);
  sink() = std::move(s);
}

void Log(std::string_view message) {
  // The sink is called under the lock: one set while a message is on its way waits for it.
  std::lock_guard lock(sinkMu);
  if (sink()) {
    sink()(message);
    return;
  }
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(kShellIdentifier.size()),
               kShellIdentifier.data(), static_cast<int>(message.size()), message.data());
}

void Logf(const char* format, ...) {
  char buf[4096];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  Log(std::string_view(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
}

}  // namespace vestrel::shell
