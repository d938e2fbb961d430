#include "platform/shell/serve.h"

#include <cstdio>
#include <exception>

#include "platform/http/status.h"
#include "platform/shell/log.h"
#include "platform/shell/page_writers.h"
#include "platform/shell/verdict.h"

namespace vestrel::shell {
namespace {

// Passes everything on, and knows whether the answer has begun.
class Watched final : public http::ResponseWriter {
 public:
  explicit Watched(http::ResponseWriter& next) : next_(next) {}
  http::HeaderMap& Header() override { return next_.Header(); }
  void WriteHeader(int status) override {
    begun_ = true;
    next_.WriteHeader(status);
  }
  Result<size_t> Write(std::string_view chunk) override {
    begun_ = true;
    return next_.Write(chunk);
  }
  bool CanFlush() const override { return next_.CanFlush(); }
  Result<void> Flush() override { return next_.Flush(); }
  void Abort() override { next_.Abort(); }
  bool Begun() const { return begun_; }

 private:
  http::ResponseWriter& next_;
  bool begun_ = false;
};

// Handlers are the app's code: nothing they throw may reach the server's thread.
void runHandler(const http::Handler& handler, http::ResponseWriter& out, http::Request& req) {
  Watched w(out);
  try {
    handler(w, req);
    return;
  } catch (const std::exception& e) {
    Logf("asset handler failed on %s: %s", req.Target.Path.c_str(), e.what());
  } catch (...) {
    Logf("asset handler failed on %s", req.Target.Path.c_str());
  }
  if (w.Begun()) {
    w.Abort();
  } else {
    http::WriteError(w, "500 internal server error", 500);
  }
}

// The shell's page-side scripts, which it serves itself; null for any other request.
const std::string* ownScript(const ServeConfig& config, const http::Request& req) {
  if (req.Method != "GET" && req.Method != "HEAD") return nullptr;
  if (req.Target.Path == kRuntimeScriptPath) return &config.RuntimeScript;
  if (req.Target.Path == kBridgeScriptPath) return &config.BridgeScript;
  return nullptr;
}

// A start page gets the shell's scripts at the start of its head (or the shell's own page
// where the handler has none).
void serveStartPage(const ServeConfig& config, http::Request& req, http::ResponseWriter& w) {
  HeadRecorder index(w, config.Background, std::string(kScriptTags));
  runHandler(config.Handler, index, req);
  index.Finish();
}

}  // namespace

bool IsIndexPath(std::string_view path) {
  return path.ends_with('/') || path.ends_with("/index.html");
}

void Serve(const ServeConfig& config, http::Request& req, http::ResponseWriter& w) {
  // Whose request it is, and the asset handler told so by the shell alone.
  const Verdict verdict = MarkVerdict(req);
  if (verdict.Refusal) return http::WriteError(w, "403 forbidden", verdict.Refusal);
  if (const std::string* script = ownScript(config, req)) return ServeScript(w, *script);
  if (req.Method == "GET" && IsIndexPath(req.Target.Path)) return serveStartPage(config, req, w);
  runHandler(config.Handler, w, req);
}

}  // namespace vestrel::shell
