#pragma once
// Adds the window shell's two page-side scripts to every HTML page that passes the local
// origin, whoever produced it, so the backend's pages can call the app. HTML bodies are
// held back whole, edited and sent with a matching Content-Length; everything else
// streams through untouched.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace vestrel::desktop {

// The two script elements, runtime first, back to back.
extern const std::string_view runtimeScriptTags;

http::Handler RuntimeInjectMiddleware(http::Handler next);

bool isHTMLContent(std::string_view contentType);
bool containsHeadClose(std::string_view body);
std::string injectScriptBeforeHeadClose(std::string body, std::string_view script);

enum : int32_t { modeUndecided = 0, modeBuffer = 1, modePassthrough = 2 };

// The writer the wrapped handler sees for one request. Not for use from two threads at
// once; the reverse proxy serialises its own calls.
class injectRecorder final : public http::ResponseWriter {
 public:
  explicit injectRecorder(http::ResponseWriter& w) : underlying(w) {}

  http::HeaderMap& Header() override { return header; }
  void WriteHeader(int code) override;
  Result<size_t> Write(std::string_view chunk) override;
  bool CanFlush() const override { return true; }
  Result<void> Flush() override;
  void Abort() override;

  // Sends whatever is held back; runs once, after the wrapped handler has returned.
  void finalize();

  int32_t Mode() const { return mode; }

 private:
  void decideMode(std::string_view firstChunk);
  void flushHeaders();

  http::ResponseWriter& underlying;
  http::HeaderMap header;
  std::string buf;
  int status = 0;
  int32_t mode = modeUndecided;
  bool finalized = false;
};

}  // namespace vestrel::desktop
