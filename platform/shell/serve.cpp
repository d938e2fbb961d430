#include "platform/shell/serve.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/http/body.h"
#include "platform/http/no_wait.h"
#include "platform/http/status.h"
#include "platform/shell/ipc.h"
#include "platform/shell/page_writers.h"

namespace vestrel::shell {
namespace {

// Handlers are the app's code: nothing they throw may reach the backend's thread entry.
void runHandler(const http::Handler& handler, RedirectCatcher& w, http::Request& req) {
  try {
    handler(w, req);
    return;
  } catch (const http::WouldWait&) {
    throw;  // not a failure: the request goes again where it may wait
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

// A ticket an attempt without waiting used is spent only when the attempt answered: one that
// must be made again elsewhere (http::WouldWait) needs it still.
class SpendWhenAnswered {
 public:
  SpendWhenAnswered(Tickets& tickets, std::string path)
      : tickets_(tickets), path_(std::move(path)), exceptions_(std::uncaught_exceptions()) {}
  SpendWhenAnswered(const SpendWhenAnswered&) = delete;
  SpendWhenAnswered& operator=(const SpendWhenAnswered&) = delete;
  ~SpendWhenAnswered() {
    if (std::uncaught_exceptions() == exceptions_) (void)tickets_.Redeem(path_);
  }

 private:
  Tickets& tickets_;
  std::string path_;
  int exceptions_;
};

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
      StartsWithFold(header.Get("Content-Type"), "multipart/form-data")) {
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
  header.Set("Sec-Fetch-Dest", StartsWithFold(accept, "image/")     ? "image"
                               : StartsWithFold(accept, "text/css") ? "style"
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
  if (rest[0] == '?') return std::string("/").append(rest);
  return std::nullopt;  // "vestrel://apple/" or a port: another origin
}

namespace {
bool isOwnScript(std::string_view method, std::string_view path) {
  return method == "GET" && (path == kRuntimeScriptPath || path == kBridgeScriptPath);
}
}  // namespace

bool AnswersFromMemory(const Incoming& in) {
  if (RefusalStatus(in.Method, in.Header) != 0) return false;
  auto uri = RequestURIOf(in.URI);
  return uri && isOwnScript(in.Method, std::string_view(*uri).substr(0, uri->find('?')));
}

bool IsIndexPath(std::string_view path) {
  return path.ends_with('/') || path.ends_with("/index.html");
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
  bool foreign = in.Ours ? !*in.Ours : FromForeignDocument(in.Header);
  const std::string asked = in.URI;
  std::string path = uri->substr(0, uri->find('?'));
  if (isOwnScript(in.Method, path)) {
    return ServeScript(w, path == kRuntimeScriptPath ? config.RuntimeScript : config.BridgeScript);
  }

  // A plain form upload: first its bytes, then the navigation that submits them.
  std::string replayAddress;
  if (in.Method == "POST" && config.Forms) {
    if (path == kFormPath) {
      std::string action(in.Header.Get(kFormActionHeader));
      if (!action.starts_with('/') || !http::ParseRequestURI(action)) {
        return ServeText(w, 400, "no form action");
      }
      std::string token = config.Forms->Put(
          {std::move(action), std::string(in.Header.Get("Content-Type")), std::move(in.Body)});
      return ServeText(w, 200, token);
    }
    if (path.starts_with(kFormPath) && path.size() > kFormPath.size() &&
        path[kFormPath.size()] == '/') {
      auto form = config.Forms->Take(std::string_view(path).substr(kFormPath.size() + 1));
      if (!form) return ServeText(w, 410, "this form was already sent");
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
  // Documents in frames, and navigations that went on from a redirect, carry their verdict
  // in a ticket; a plain navigation is the window's.
  bool inFrame = false;
  http::HeaderMap extra;
  std::optional<SpendWhenAnswered> spend;
  const auto& tickets = config.Navigations;
  if (navigation && tickets && (in.Method == "GET" || in.Method == "HEAD")) {
    if (path == kFramePath || (path.starts_with(kFramePath) && path[kFramePath.size()] == '/')) {
      std::string target = uri->substr(kFramePath.size());
      if (target.empty() || target[0] == '?') target.insert(0, "/");
      if (!http::ParseRequestURI(target)) return http::WriteError(w, "400 bad request", 400);
      std::string ours = tickets->Issue({target, !foreign, true});
      std::string away = tickets->Issue({target, false, true});
      return ServeFrameProof(
          w, FrameProofPage(std::string(kOrigin) + ours, std::string(kOrigin) + away));
    }
    auto ticket = http::MustNotWait() ? tickets->Peek(path) : tickets->Redeem(path);
    if (ticket && http::MustNotWait()) spend.emplace(*tickets, path);
    if (ticket) {
      *uri = ticket->URI;
      foreign = !ticket->Ours;
      inFrame = ticket->InFrame;
      if (foreign && inFrame) {
        // Another origin's frame: the document keeps the ticket's address and runs nothing,
        // so nothing it loads or sends can pass as ours.
        extra.Set("Content-Security-Policy", "sandbox");
      } else {
        replayAddress = std::string(kOrigin) + ticket->URI;
      }
    } else if (IsTicketPath(path)) {
      return ServeNotFoundPage(w, config.Background, 404);
    } else {
      tickets->Remember(*uri, !foreign);
    }
  }
  in.Header.Del(kForeignInitiatorHeader);
  if (foreign) in.Header.Set(kForeignInitiatorHeader, "1");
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
      index.emplace(w, config.Background, HeadRecorder::Kind::Replay,
                    "<script>history.replaceState(history.state,\"\"," + ScriptJSON(replayAddress) +
                        "+location.hash)</script>" +
                        (method == "GET" && IsIndexPath(req.Target.Path) ? std::string(kScriptTags)
                                                                         : std::string()));
    } else if (method == "GET" && IsIndexPath(req.Target.Path)) {
      index.emplace(w, config.Background, HeadRecorder::Kind::StartPage, std::string(kScriptTags));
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
                            hop > 0 ? std::string(kOrigin) + *uri : std::string(), extra);
    runHandler(config.Handler, catcher, req);
    catcher.Finish();
    if (!catcher.Caught()) {
      if (index) index->Finish();
      return;
    }

    if (navigation) {
      NavigationRedirect where = ClassifyNavigationRedirect(*uri, catcher.Location());
      switch (where.kind) {
        case NavigationRedirect::Kind::Follow:
          // The next hop is a new navigation that could not show whose it is: it goes on
          // under the verdict of this one, as a browser keeps a cross-site chain's
          // strict cookies off all of it.
          if (tickets) {
            auto to = ResolveLocation(*uri, catcher.Location());
            where.target =
                std::string(kOrigin) + tickets->Issue({to->RequestURI(), !foreign, inFrame});
            // The fragment stays with the document: the ticket's address carries it, and the
            // document's own address takes it back.
            if (!to->Fragment.empty() || !to->RawFragment.empty())
              where.target += "#" + to->EscapedFragment();
          }
          ServeNavigationRedirect(w, where.target);
          return;
        case NavigationRedirect::Kind::OpenExternal:
          // The page elsewhere goes to the browser; 204 leaves the window on the page it
          // showed, as a browser does with a navigation answered without content. Only for
          // a navigation of ours: another origin's frames open nothing on the desktop.
          if (config.OpenExternal && !foreign) config.OpenExternal(where.target, asked);
          w.Header().Set("Cache-Control", "no-store");
          w.WriteHeader(204);
          return;
        case NavigationRedirect::Kind::Refuse:
          // The path only: queries may carry secrets.
          std::fprintf(stderr, "perch: a redirect of %s to another kind of address was refused\n",
                       uri->substr(0, uri->find('?')).c_str());
          ServeNotFoundPage(w, config.Background, 404);
          return;
      }
    }
    auto to = ResolveLocation(*uri, catcher.Location());
    if (hop + 1 > kMaxRedirects) {
      w.Abort();
      return;
    }
    RedirectedMethod after = MethodAfterRedirect(catcher.StatusCode(), method);
    method = std::move(after.Method);
    if (!after.KeepBody) {
      body.clear();
      for (auto name : kBodyHeaders) in.Header.Del(name);
    }
    *uri = to->RequestURI();
  }
}

}  // namespace vestrel::shell
