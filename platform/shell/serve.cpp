#include "platform/shell/serve.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "platform/http/status.h"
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
    std::fprintf(stderr, "perch: asset handler failed on %s: %s\n", req.Target.Path.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "perch: asset handler failed on %s\n", req.Target.Path.c_str());
  }
  if (w.Begun()) {
    w.Abort();
  } else {
    http::WriteError(w, "500 internal server error", 500);
  }
}

bool isOwnScript(std::string_view method, std::string_view path) {
  return (method == "GET" || method == "HEAD") &&
         (path == kRuntimeScriptPath || path == kBridgeScriptPath);
}

}  // namespace

bool IsIndexPath(std::string_view path) {
  return path.ends_with('/') || path.ends_with("/index.html");
}

void Serve(const ServeConfig& config, http::Request& req, http::ResponseWriter& w) {
  const Verdict verdict = JudgeRequest(req.Method, req.Header);
  if (verdict.Refusal) {
    http::WriteError(w, "403 forbidden", verdict.Refusal);
    return;
  }
  const std::string& path = req.Target.Path;
  if (isOwnScript(req.Method, path)) {
    return ServeScript(w, path == kRuntimeScriptPath ? config.RuntimeScript : config.BridgeScript);
  }
  // The verdict the asset handler sees is always the shell's.
  req.Header.Del(kForeignInitiatorHeader);
  if (!verdict.Ours) req.Header.Set(kForeignInitiatorHeader, "1");

  std::optional<HeadRecorder> index;
  if (req.Method == "GET" && IsIndexPath(path)) {
    index.emplace(w, config.Background, std::string(kScriptTags));
  }
  http::ResponseWriter& next = index ? static_cast<http::ResponseWriter&>(*index) : w;
  runHandler(config.Handler, next, req);
  if (index) index->Finish();
}

}  // namespace vestrel::shell
