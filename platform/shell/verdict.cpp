#include "platform/shell/verdict.h"

#include "platform/shell/identity.h"

namespace vestrel::shell {
namespace {

// The one value of a field, or nothing when it is absent or given more than once (which the
// engine never does, and which must not be read in the page's favour).
std::string_view single(const http::HeaderMap& header, std::string_view name) {
  const auto* values = header.Values(name);
  if (!values || values->size() != 1) return {};
  return (*values)[0];
}

}  // namespace

bool IsSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

Verdict JudgeRequest(std::string_view method, const http::HeaderMap& header, Front front) {
  const bool tool = front == Front::OriginTool;
  if (tool && !header.Has("Sec-Fetch-Site")) return Verdict{true, 0};
  const std::string_view site = single(header, "Sec-Fetch-Site");
  const std::string_view mode = single(header, "Sec-Fetch-Mode");
  bool ours = site == "same-origin" || (site == "none" && mode == "navigate");
  // The engine sends no Fetch Metadata with a synchronous XMLHttpRequest; its Origin (which
  // every request with a body carries, and no page can set) names the document that made it,
  // and a GET without one names it by its Referer (which no page can set either; a document
  // that sends none is not taken for ours).
  if (site.empty() && !header.Has("Sec-Fetch-Site")) {
    const std::string_view origin = single(header, "Origin");
    const std::string_view referer = single(header, "Referer");
    const std::string ourPrefix = std::string(kOrigin) + "/";
    if (origin == kOrigin ||
        (!header.Has("Origin") && referer.substr(0, ourPrefix.size()) == ourPrefix)) {
      ours = true;
    }
  }
  if (!tool && header.Has(kForeignInitiatorHeader)) ours = false;
  Verdict v;
  v.Ours = ours;
  if (!ours && !IsSafeMethod(method)) v.Refusal = 403;
  return v;
}

Verdict MarkVerdict(http::Request& req, Front front) {
  const Verdict v = JudgeRequest(req.Method, req.Header, front);
  req.Header.Del(kForeignInitiatorHeader);
  if (!v.Ours) req.Header.Set(kForeignInitiatorHeader, "1");
  return v;
}

}  // namespace vestrel::shell
