#include "apps/desktop/runtime_inject.h"

#include <cstring>

#include "platform/shell/identity.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kHeadClose = "</head>";

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// Offset of the first "</head>" in any ASCII case, or npos.
size_t findHeadClose(std::string_view body) {
  const char* data = body.data();
  size_t pos = 0;
  while (pos + kHeadClose.size() <= body.size()) {
    const void* lt = std::memchr(data + pos, '<', body.size() - pos - kHeadClose.size() + 1);
    if (!lt) return std::string_view::npos;
    pos = static_cast<size_t>(static_cast<const char*>(lt) - data);
    size_t i = 1;
    while (i < kHeadClose.size() && lower(data[pos + i]) == kHeadClose[i]) ++i;
    if (i == kHeadClose.size()) return pos;
    ++pos;
  }
  return std::string_view::npos;
}

constexpr std::string_view kTags =
    "<script src=\"/__vestrel/runtime.js\"></script><script src=\"/__vestrel/ipc.js\"></script>";
static_assert(shell::kRuntimeScriptPath == "/__vestrel/runtime.js" &&
                  shell::kBridgeScriptPath == "/__vestrel/ipc.js",
              "the injected tags must load the scripts where the shell serves them");

}  // namespace

const std::string_view runtimeScriptTags = kTags;

bool isHTMLContent(std::string_view contentType) {
  if (contentType.size() < 9) return false;
  constexpr std::string_view html = "text/html";
  for (size_t i = 0; i < html.size(); ++i)
    if (lower(contentType[i]) != html[i]) return false;
  return true;
}

bool containsHeadClose(std::string_view body) { return findHeadClose(body) != std::string_view::npos; }

std::string injectScriptBeforeHeadClose(std::string body, std::string_view script) {
  size_t at = findHeadClose(body);
  if (at == std::string_view::npos) return body;
  std::string out;
  out.reserve(body.size() + script.size());
  out.append(body, 0, at);
  out.append(script);
  out.append(body, at, std::string::npos);
  return out;
}

void injectRecorder::WriteHeader(int code) {
  if (status == 0) status = code;
}

void injectRecorder::decideMode(std::string_view firstChunk) {
  std::string_view type = header.Get("Content-Type");
  if (isHTMLContent(type)) {
    mode = modeBuffer;
    return;
  }
  if (!type.empty()) {
    mode = modePassthrough;
    flushHeaders();
    return;
  }
  size_t first = firstChunk.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && firstChunk[first] == '<') {
    mode = modeBuffer;
    return;
  }
  mode = modePassthrough;
  flushHeaders();
}

Result<size_t> injectRecorder::Write(std::string_view chunk) {
  if (mode == modeUndecided) decideMode(chunk);
  if (mode == modeBuffer) {
    buf.append(chunk);
    return chunk.size();
  }
  return underlying.Write(chunk);
}

void injectRecorder::flushHeaders() {
  http::HeaderMap& out = underlying.Header();
  for (const auto& field : header)
    for (const auto& value : field.values) out.Add(field.name, value);
  underlying.WriteHeader(status != 0 ? status : 200);
}

Result<void> injectRecorder::Flush() {
  if (mode == modeUndecided) {
    // A page (or what may turn out to be one) waits for its first bytes, so the scripts
    // always get in; anything else, an event stream say, starts now, head first.
    std::string_view type = header.Get("Content-Type");
    if (type.empty() || isHTMLContent(type)) return {};
    mode = modePassthrough;
    flushHeaders();
  }
  if (mode == modePassthrough && underlying.CanFlush()) return underlying.Flush();
  return {};
}

void injectRecorder::Abort() {
  if (finalized) return;
  // A held-back page that broke off is never sent: a half page must not look whole. As
  // nothing of it reached the web view, another answer can still take its place.
  const bool heldBack =
      mode == modeBuffer || (mode == modeUndecided && isHTMLContent(header.Get("Content-Type")));
  if (heldBack && brokenPage_ && *brokenPage_) {
    header.Clear();
    buf.clear();
    status = 0;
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
      flushHeaders();
      return;
    case modeBuffer: {
      std::string body = std::move(buf);
      if (containsHeadClose(body)) body = injectScriptBeforeHeadClose(std::move(body), kTags);
      header.Set("Content-Length", std::to_string(body.size()));
      flushHeaders();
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
