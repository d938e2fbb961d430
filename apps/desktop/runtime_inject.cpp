#include "apps/desktop/runtime_inject.h"

#include "platform/shell/html_insert.h"

namespace vestrel::desktop {

const std::string_view runtimeScriptTags = shell::kScriptTags;

bool containsHeadClose(std::string_view body) {
  return shell::FindHeadClose(body) != std::string_view::npos;
}

std::string injectScriptBeforeHeadClose(std::string body, std::string_view script) {
  size_t at = shell::FindHeadClose(body);
  if (at == std::string_view::npos) return body;
  std::string out;
  out.reserve(body.size() + script.size());
  out.append(body, 0, at);
  out.append(script);
  out.append(body, at, std::string::npos);
  return out;
}

void injectRecorder::decideMode(std::string_view firstChunk) {
  std::string_view type = header_.Get("Content-Type");
  if (shell::IsHTML(type)) {
    mode = modeBuffer;
    return;
  }
  if (!type.empty()) {
    mode = modePassthrough;
    SendHead(underlying);
    return;
  }
  size_t first = firstChunk.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && firstChunk[first] == '<') {
    mode = modeBuffer;
    return;
  }
  mode = modePassthrough;
  SendHead(underlying);
}

Result<size_t> injectRecorder::Write(std::string_view chunk) {
  if (mode == modeUndecided) decideMode(chunk);
  if (mode == modeBuffer) {
    buf.append(chunk);
    return chunk.size();
  }
  return underlying.Write(chunk);
}

Result<void> injectRecorder::Flush() {
  if (mode == modeUndecided) {
    // A page (or what may turn out to be one) waits for its first bytes, so the scripts
    // always get in; anything else, an event stream say, starts now, head first.
    std::string_view type = header_.Get("Content-Type");
    if (type.empty() || shell::IsHTML(type)) return {};
    mode = modePassthrough;
    SendHead(underlying);
  }
  if (mode == modePassthrough && underlying.CanFlush()) return underlying.Flush();
  return {};
}

void injectRecorder::Abort() {
  if (finalized) return;
  // A held-back page that broke off is never sent: a half page must not look whole. As
  // nothing of it reached the web view, another answer can still take its place.
  const bool heldBack =
      mode == modeBuffer || (mode == modeUndecided && shell::IsHTML(header_.Get("Content-Type")));
  if (heldBack && brokenPage_ && *brokenPage_) {
    ResetHead();
    buf.clear();
    mode = modeUndecided;
    (*brokenPage_)(*this);
    return;  // finalize sends it
  }
  finalized = true;
  underlying.Abort();
}

void injectRecorder::finalize() {
  if (finalized) return;
  finalized = true;
  switch (mode) {
    case modeUndecided:
      SendHead(underlying);
      return;
    case modeBuffer: {
      std::string body = std::move(buf);
      body = injectScriptBeforeHeadClose(std::move(body), shell::kScriptTags);
      header_.Set("Content-Length", std::to_string(body.size()));
      SendHead(underlying);
      (void)underlying.Write(body);
      return;
    }
    default:
      return;
  }
}

http::Handler RuntimeInjectMiddleware(http::Handler next, BrokenPageAnswer brokenPage) {
  return [next = std::move(next), brokenPage = std::move(brokenPage)](http::ResponseWriter& w,
                                                                      http::Request& r) {
    injectRecorder rec(w, &brokenPage);
    next(rec, r);
    rec.finalize();
  };
}

}  // namespace vestrel::desktop
