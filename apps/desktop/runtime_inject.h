#pragma once
// Adds the window shell's two page-side scripts to every HTML page that passes the local
// origin, whoever produced it, so the backend's pages can call the app. HTML bodies are
// held back whole, edited and sent with a matching Content-Length; everything else
// streams through untouched.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/recording_writer.h"

namespace vestrel::desktop {

// The two script elements, runtime first, back to back: the shell's own (shell::kScriptTags).
extern const std::string_view runtimeScriptTags;

// Writes the answer that takes the place of a held-back page whose body broke off before
// any of it reached the web view (the router's offline page, 503). It writes into the
// recorder like any handler, so the page it writes gets the scripts too.
using BrokenPageAnswer = std::function<void(http::ResponseWriter&)>;

// Without brokenPage, a held-back page that breaks off reaches the web view as a failed
// load.
http::Handler RuntimeInjectMiddleware(http::Handler next, BrokenPageAnswer brokenPage = {});

bool containsHeadClose(std::string_view body);
std::string injectScriptBeforeHeadClose(std::string body, std::string_view script);

enum : int32_t { modeUndecided = 0, modeBuffer = 1, modePassthrough = 2 };

// The writer the wrapped handler sees for one request. Not for use from two threads at
// once; the reverse proxy serialises its own calls.
class injectRecorder final : public http::RecordingWriter {
 public:
  explicit injectRecorder(http::ResponseWriter& w, const BrokenPageAnswer* brokenPage = nullptr)
      : underlying(w), brokenPage_(brokenPage) {}

  Result<size_t> Write(std::string_view chunk) override;
  bool CanFlush() const override { return true; }
  Result<void> Flush() override;
  void Abort() override;

  // Sends whatever is held back; runs once, after the wrapped handler has returned.
  void finalize();

 protected:
  // The status waits with the rest of the head until the first bytes show what they are.
  void OnCommit(int) override {}

 private:
  void decideMode(std::string_view firstChunk);

  http::ResponseWriter& underlying;
  std::string buf;
  int32_t mode = modeUndecided;
  bool finalized = false;
  const BrokenPageAnswer* brokenPage_;
};

}  // namespace vestrel::desktop
