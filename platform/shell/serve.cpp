#include "platform/shell/serve.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <random>

#include "platform/http/body.h"
#include "platform/http/status.h"
#include "platform/shell/format.h"
#include "platform/shell/ipc.h"

namespace vestrel::shell {
namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         http::HeaderMap::EqualFold(s.substr(0, prefix.size()), prefix);
}

// Position just past the start tag "<name ...>" found case-insensitively, or npos.
size_t afterStartTag(std::string_view html, std::string_view name) {
  for (size_t at = 0; at < html.size(); ++at) {
    at = html.find('<', at);
    if (at == std::string_view::npos) return at;
    std::string_view rest = html.substr(at + 1);
    if (!startsWithFold(rest, name)) continue;
    if (rest.size() == name.size()) return std::string_view::npos;
    char next = rest[name.size()];
    if (next != '>' && next != '/' && next != ' ' && next != '\t' && next != '\n' && next != '\r' &&
        next != '\f') {
      continue;  // "<header" is not "<head"
    }
    size_t close = html.find('>', at);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

bool isHTML(std::string_view contentType) {
  size_t i = 0;
  while (i < contentType.size() && contentType[i] == ' ') ++i;
  return startsWithFold(contentType.substr(i), "text/html");
}

// The shell's own error pages offer the way back to the start page: a pupil who followed a
// stale link is not left without one. A plain link, so it works without script and reads
// as a button to the keyboard and to screen readers.
constexpr std::string_view kErrorPageStyle =
    "<style>body{font:16px sans-serif;color:#2b2118;display:grid;place-items:center;"
    "min-height:90vh;margin:0}main{text-align:center}h1{font-size:22px;font-weight:600}"
    ".home{display:inline-block;margin-top:12px;padding:10px 22px;border-radius:8px;"
    "background:#2b2118;color:#fff;text-decoration:none}"
    ".home:focus-visible{outline:3px solid #e0a040;outline-offset:2px}</style>";
constexpr std::string_view kHomeButton =
    "<a class=\"home\" role=\"button\" href=\"/\">На главную</a>";

// The shell's own page for an address it cannot show.
void serveErrorPage(http::ResponseWriter& w, const ServeConfig& config, int status) {
  std::string page = "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">" +
                     std::string(kScriptTags) + "<title>Страница не найдена</title>" +
                     std::string(kErrorPageStyle) + "</head><body style=\"background:" +
                     CSSColor(config.Background) + "\"><main><h1>Страница не найдена</h1>" +
                     std::string(kHomeButton) + "</main></body></html>";
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Length", std::to_string(page.size()));
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(page);
}

void copyHeaders(const http::HeaderMap& from, http::HeaderMap& to) {
  for (const auto& field : from) {
    for (const auto& v : field.values) to.Add(field.name, v);
  }
}

// Stands between the handler and the rest: a redirect the shell takes care of is held back
// (with its body) instead of reaching the web view; everything else goes through as written.
class RedirectCatcher final : public http::ResponseWriter {
 public:
  // catchRedirect: whether a redirect with this Location is the shell's to handle.
  RedirectCatcher(http::ResponseWriter& next, std::function<bool(std::string_view)> catchRedirect,
                  std::string finalURL)
      : next_(next), catchRedirect_(std::move(catchRedirect)), finalURL_(std::move(finalURL)) {}

  http::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (committed_ || status < 200) return;  // interim answers carry nothing for the page
    committed_ = true;
    status_ = status;
    if (IsRedirectStatus(status) && catchRedirect_) {
      std::string_view location = header_.Get("Location");
      if (!location.empty() && catchRedirect_(location)) {
        caught_ = true;
        location_ = location;
        return;
      }
    }
    copyHeaders(header_, next_.Header());
    if (!finalURL_.empty()) next_.Header().Set(kFinalURLHeader, finalURL_);
    next_.WriteHeader(status);
  }
  Result<size_t> Write(std::string_view chunk) override {
    if (!committed_) WriteHeader(200);
    if (caught_) return chunk.size();
    return next_.Write(chunk);
  }
  void Abort() override {
    if (!caught_) next_.Abort();
  }
  void Finish() {
    if (!committed_) WriteHeader(200);
  }
  bool Committed() const { return committed_; }
  bool Caught() const { return caught_; }
  int Status() const { return status_; }
  const std::string& Location() const { return location_; }

 private:
  http::ResponseWriter& next_;
  std::function<bool(std::string_view)> catchRedirect_;
  std::string finalURL_;
  http::HeaderMap header_;
  bool committed_ = false;
  bool caught_ = false;
  int status_ = 0;
  std::string location_;
};

// Puts text at the start of an HTML document's head. For start pages (the shell's scripts)
// only a 200 answer is edited and a 404 becomes the shell's own page; for a replayed form
// (the address the page should show) any HTML answer is. Anything else passes as written.
class HeadRecorder final : public http::ResponseWriter {
 public:
  enum class Kind { StartPage, Replay };
  HeadRecorder(http::ResponseWriter& next, const ServeConfig& config, Kind kind, std::string text)
      : next_(next), config_(config), kind_(kind), text_(std::move(text)) {}

  http::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (mode_ != Mode::Undecided || status < 200) return;
    status_ = status;
    std::string_view encoding = header_.Get("Content-Encoding");
    bool plain = encoding.empty() || http::HeaderMap::EqualFold(encoding, "identity");
    bool edit =
        plain && isHTML(header_.Get("Content-Type")) && (kind_ == Kind::Replay || status == 200);
    if (edit) {
      mode_ = Mode::Buffer;
    } else if (kind_ == Kind::StartPage && status == 404) {
      mode_ = Mode::Replace;
    } else {
      mode_ = Mode::Pass;
      copyHeaders(header_, next_.Header());
      next_.WriteHeader(status);
    }
  }
  Result<size_t> Write(std::string_view chunk) override {
    if (mode_ == Mode::Undecided) WriteHeader(200);
    switch (mode_) {
      case Mode::Buffer:
        body_.append(chunk);
        return chunk.size();
      case Mode::Pass:
        return next_.Write(chunk);
      default:
        return chunk.size();
    }
  }
  void Abort() override {
    if (mode_ == Mode::Pass) {
      next_.Abort();
    } else {
      aborted_ = true;
    }
  }
  void Finish() {
    if (mode_ == Mode::Undecided) WriteHeader(200);
    if (aborted_) {
      next_.Abort();
      return;
    }
    if (mode_ == Mode::Buffer) {
      std::string page = InsertAtHeadStart(body_, text_);
      header_.Set("Content-Length", std::to_string(page.size()));
      copyHeaders(header_, next_.Header());
      next_.WriteHeader(status_);
      (void)next_.Write(page);
    } else if (mode_ == Mode::Replace) {
      serveErrorPage(next_, config_, 404);
    }
  }

 private:
  enum class Mode { Undecided, Buffer, Replace, Pass };
  http::ResponseWriter& next_;
  const ServeConfig& config_;
  Kind kind_;
  std::string text_;
  http::HeaderMap header_;
  Mode mode_ = Mode::Undecided;
  int status_ = 200;
  bool aborted_ = false;
  std::string body_;
};

void answerText(http::ResponseWriter& w, int status, std::string_view text) {
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(text);
}

std::string randomToken() {
  std::random_device rd;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int k = 0; k < 8; ++k, v >>= 4) token.push_back(kHex[v & 15]);
  }
  return token;
}

void serveScript(http::ResponseWriter& w, std::string_view script) {
  http::HeaderMap& h = w.Header();
  h.Set("Content-Type", "text/javascript; charset=utf-8");
  h.Set("Content-Length", std::to_string(script.size()));
  h.Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(script);
}

// Handlers are the app's code: nothing they throw may reach the backend's thread entry.
void runHandler(const http::Handler& handler, RedirectCatcher& w, http::Request& req) {
  try {
    handler(w, req);
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "perch: asset handler failed on %s: %s\n", req.RequestURI.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "perch: asset handler failed on %s\n", req.RequestURI.c_str());
  }
  if (w.Committed()) {
    w.Abort();
  } else {
    http::WriteError(w, "500 internal server error", 500);
  }
}

// Headers that describe a body and go with it when a redirect drops it.
constexpr std::string_view kBodyHeaders[] = {"Content-Type", "Content-Length", "Content-Encoding",
                                             "Content-Language", "Content-Location"};

}  // namespace

int RefusalStatus(std::string_view method, const http::HeaderMap& header) {
  if (const auto* origins = header.Values("Origin"); origins && !origins->empty()) {
    for (const auto& o : *origins) {
      if (o != kOrigin) return 403;
    }
  } else if (method != "GET" && method != "HEAD" && !header.Has(kPageRequestHeader) &&
             !RequestURIOf(header.Get("Referer"))) {
    return 403;
  }
  if (http::HeaderMap::EqualFold(header.Get("Upgrade"), "websocket")) return 501;
  if (method != "GET" && method != "HEAD" && IsNavigation(header) &&
      startsWithFold(header.Get("Content-Type"), "multipart/form-data")) {
    return 501;
  }
  return 0;
}

bool FromForeignDocument(const http::HeaderMap& header) {
  if (const auto* origins = header.Values("Origin")) {
    for (const auto& o : *origins) {
      if (!o.empty() && o != kOrigin) return true;
    }
  }
  if (const auto* referers = header.Values("Referer")) {
    for (const auto& r : *referers) {
      if (!r.empty() && !RequestURIOf(r)) return true;
    }
  }
  if (const auto* sites = header.Values("Sec-Fetch-Site")) {
    for (const auto& s : *sites) {
      if (s != "same-origin" && s != "none") return true;
    }
  }
  return false;
}

void MarkInitiator(http::HeaderMap& header) {
  header.Del(kForeignInitiatorHeader);
  if (FromForeignDocument(header)) header.Set(kForeignInitiatorHeader, "1");
}

bool IsNavigation(const http::HeaderMap& header) {
  return header.Has("Upgrade-Insecure-Requests");
}

void AddFetchMetadata(http::HeaderMap& header) {
  if (header.Has("Sec-Fetch-Mode") || header.Has("Sec-Fetch-Dest")) return;
  if (IsNavigation(header)) {
    header.Set("Sec-Fetch-Mode", "navigate");
    header.Set("Sec-Fetch-Dest", "document");
    return;
  }
  header.Set("Sec-Fetch-Mode", header.Has("Origin") ? "cors" : "no-cors");
  std::string_view accept = header.Get("Accept");
  header.Set("Sec-Fetch-Dest", startsWithFold(accept, "image/")    ? "image"
                               : startsWithFold(accept, "text/css") ? "style"
                                                                    : "empty");
}

std::optional<std::string> RequestURIOf(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kOrigin.size());
  // The fragment belongs to the document, never to the request: "icons.svg#i3" asks for
  // "icons.svg", as it does in any browser.
  rest = rest.substr(0, rest.find('#'));
  if (rest.empty()) return std::string("/");
  if (rest[0] == '/') return std::string(rest);
  if (rest[0] == '?') return "/" + std::string(rest);
  return std::nullopt;  // "vestrel://apple/" or a port: another origin
}

bool IsIndexPath(std::string_view path) {
  return path.ends_with('/') || path.ends_with("/index.html");
}

std::string InsertScriptsAtHeadStart(std::string_view html) {
  return InsertAtHeadStart(html, kScriptTags);
}

std::string InsertAtHeadStart(std::string_view html, std::string_view text) {
  size_t at = afterStartTag(html, "head");
  if (at == std::string_view::npos) at = afterStartTag(html, "html");
  if (at == std::string_view::npos) at = afterStartTag(html, "!doctype");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(html.size() + text.size());
  out.append(html.substr(0, at));
  out.append(text);
  out.append(html.substr(at));
  return out;
}

std::string FormStash::Put(Form form) {
  std::string token = randomToken();
  std::lock_guard lock(mu_);
  if (forms_.size() >= kKept) forms_.pop_front();
  forms_.emplace_back(token, std::move(form));
  return token;
}

std::optional<FormStash::Form> FormStash::Take(std::string_view token) {
  std::lock_guard lock(mu_);
  for (auto it = forms_.begin(); it != forms_.end(); ++it) {
    if (it->first == token) {
      Form f = std::move(it->second);
      forms_.erase(it);
      return f;
    }
  }
  return std::nullopt;
}

std::optional<http::URL> ResolveLocation(std::string_view requestURI, std::string_view location) {
  auto base = http::ParseURL(std::string(kOrigin) + std::string(requestURI));
  auto ref = http::ParseURL(location);
  if (!base || !ref) return std::nullopt;
  return base->ResolveReference(*ref);
}

bool IsOurOrigin(const http::URL& url) {
  return url.Scheme == kScheme && http::HeaderMap::EqualFold(url.Host, kHost) && !url.HasUser;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectedMethod MethodAfterRedirect(int status, std::string_view method) {
  if ((status == 303 && method != "HEAD") ||
      ((status == 301 || status == 302) && method == "POST")) {
    return {"GET", false};
  }
  return {std::string(method), true};
}

NavigationRedirect ClassifyNavigationRedirect(std::string_view requestURI,
                                              std::string_view location) {
  auto to = ResolveLocation(requestURI, location);
  if (!to) return {NavigationRedirect::Kind::Refuse, {}};
  if (IsOurOrigin(*to)) return {NavigationRedirect::Kind::Follow, to->String()};
  if ((to->Scheme == "http" || to->Scheme == "https") && !to->Host.empty() && !to->HasUser) {
    return {NavigationRedirect::Kind::OpenExternal, to->String()};
  }
  // javascript:, data:, file:, blob: and every other scheme: a browser never runs or opens
  // these from a Location header, and in our window they would act with the app's rights.
  return {NavigationRedirect::Kind::Refuse, {}};
}

std::string NavigationRedirectPage(std::string_view target) {
  // ScriptJSON escapes "<", ">" and "&", so no address can end the script early.
  return "<!doctype html><meta charset=\"utf-8\"><script>location.replace(" +
         ScriptJSON(std::string(target)) + ");</script>";
}

void Serve(const ServeConfig& config, Incoming in, http::ResponseWriter& w) {
  if (int status = RefusalStatus(in.Method, in.Header)) {
    http::WriteError(w, status == 403 ? "403 forbidden" : "501 not implemented", status);
    return;
  }
  auto uri = RequestURIOf(in.URI);
  if (!uri) {
    http::NotFound(w);
    return;
  }
  // Decided on the headers as the web view sent them, before anything rewrites them; the
  // redirects followed below keep the verdict, as they keep the headers.
  MarkInitiator(in.Header);
  std::string path = uri->substr(0, uri->find('?'));
  if (in.Method == "GET") {
    if (path == kRuntimeScriptPath) return serveScript(w, config.RuntimeScript);
    if (path == kBridgeScriptPath) return serveScript(w, config.BridgeScript);
  }

  // A plain form upload: first its bytes, then the navigation that submits them.
  std::string replayAddress;
  if (in.Method == "POST" && config.Forms) {
    if (path == kFormPath) {
      std::string action(in.Header.Get(kFormActionHeader));
      if (!action.starts_with('/') || !http::ParseRequestURI(action)) {
        return answerText(w, 400, "no form action");
      }
      std::string token = config.Forms->Put(
          {std::move(action), std::string(in.Header.Get("Content-Type")), std::move(in.Body)});
      return answerText(w, 200, token);
    }
    if (path.starts_with(kFormPath) && path.size() > kFormPath.size() &&
        path[kFormPath.size()] == '/') {
      auto form = config.Forms->Take(std::string_view(path).substr(kFormPath.size() + 1));
      if (!form) return answerText(w, 410, "this form was already sent");
      *uri = form->URI;
      replayAddress = std::string(kOrigin) + form->URI;
      in.Body = std::move(form->Body);
      in.Header.Set("Content-Type", form->ContentType);
      in.Header.Del("Content-Length");
    }
  }
  in.Header.Del(kFormActionHeader);

  AddFetchMetadata(in.Header);
  const bool navigation = IsNavigation(in.Header);
  const bool follow = !navigation && !in.Header.Has(kRedirectModeHeader);
  in.Header.Del(kRedirectModeHeader);
  in.Header.Del(kPageRequestHeader);
  std::string method = std::move(in.Method);
  std::string body = std::move(in.Body);

  for (int hop = 0;; ++hop) {
    auto target = http::ParseRequestURI(*uri);
    if (!target) {
      http::WriteError(w, "400 bad request", 400);
      return;
    }
    http::Request req;
    req.Method = method;
    req.Target = std::move(*target);
    req.RequestURI = *uri;
    req.Header = in.Header;
    req.Host = std::string(kHost);
    req.ContentLength = static_cast<int64_t>(body.size());
    if (!body.empty()) req.Body = std::make_shared<http::StringBody>(body);

    // A replayed form's document must show the form's action as its address, as a browser
    // shows it; start pages get the shell's scripts.
    std::optional<HeadRecorder> index;
    if (hop == 0 && !replayAddress.empty()) {
      index.emplace(w, config, HeadRecorder::Kind::Replay,
                    "<script>history.replaceState(history.state,\"\"," + ScriptJSON(replayAddress) +
                        ")</script>");
    } else if (method == "GET" && IsIndexPath(req.Target.Path)) {
      index.emplace(w, config, HeadRecorder::Kind::StartPage, std::string(kScriptTags));
    }
    http::ResponseWriter& next = index ? static_cast<http::ResponseWriter&>(*index) : w;

    std::function<bool(std::string_view)> catchRedirect;
    if (navigation) {
      catchRedirect = [](std::string_view) { return true; };
    } else if (follow) {
      catchRedirect = [&uri](std::string_view location) {
        auto to = ResolveLocation(*uri, location);
        return to && IsOurOrigin(*to);
      };
    }
    RedirectCatcher catcher(next, std::move(catchRedirect),
                            hop > 0 ? std::string(kOrigin) + *uri : std::string());
    runHandler(config.Handler, catcher, req);
    catcher.Finish();
    if (!catcher.Caught()) {
      if (index) index->Finish();
      return;
    }

    if (navigation) {
      NavigationRedirect where = ClassifyNavigationRedirect(*uri, catcher.Location());
      switch (where.kind) {
        case NavigationRedirect::Kind::Follow: {
          http::HeaderMap& h = w.Header();
          std::string page = NavigationRedirectPage(where.target);
          h.Set("Content-Type", "text/html; charset=utf-8");
          h.Set("Content-Length", std::to_string(page.size()));
          h.Set("Cache-Control", "no-store");
          w.WriteHeader(200);
          (void)w.Write(page);
          return;
        }
        case NavigationRedirect::Kind::OpenExternal:
          // The page elsewhere goes to the browser; 204 leaves the window on the page it
          // showed, as a browser does with a navigation answered without content.
          if (config.OpenExternal) config.OpenExternal(where.target);
          w.Header().Set("Cache-Control", "no-store");
          w.WriteHeader(204);
          return;
        case NavigationRedirect::Kind::Refuse:
          // The path only: queries may carry secrets.
          std::fprintf(stderr, "perch: a redirect of %s to another kind of address was refused\n",
                       uri->substr(0, uri->find('?')).c_str());
          serveErrorPage(w, config, 404);
          return;
      }
    }
    auto to = ResolveLocation(*uri, catcher.Location());
    if (hop + 1 > kMaxRedirects) {
      w.Abort();
      return;
    }
    RedirectedMethod after = MethodAfterRedirect(catcher.Status(), method);
    method = std::move(after.Method);
    if (!after.KeepBody) {
      body.clear();
      for (auto name : kBodyHeaders) in.Header.Del(name);
    }
    *uri = to->RequestURI();
  }
}

}  // namespace vestrel::shell
