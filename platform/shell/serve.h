#pragma once
// What the shell makes of one request of the web view, the same on every platform: refusals
// that must happen before the body is read, its own scripts, the start-page insertion, the
// asset handler, and the redirects the web view would not follow by itself. A backend only
// copies the request out of its web view's types and streams the answer back.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/handler.h"
#include "platform/http/header_map.h"
#include "platform/http/url.h"
#include "platform/shell/form_stash.h"
#include "platform/shell/html_insert.h"
#include "platform/shell/shell.h"
#include "platform/shell/tickets.h"

namespace vestrel::shell {

// The final URL of a request whose redirects the shell followed; the compatibility script
// shows it as Response.url and XMLHttpRequest.responseURL.
inline constexpr std::string_view kFinalURLHeader = "X-Vestrel-Url";
// Set by the compatibility script for fetch() with redirect "manual" or "error": the shell
// then hands the redirect itself back. Never reaches the asset handler.
inline constexpr std::string_view kRedirectModeHeader = "X-Vestrel-Redirect";
// Added by the compatibility script to every request with a body that a page of our origin
// makes with fetch, XMLHttpRequest or sendBeacon. A foreign page cannot add it without a
// CORS preflight, which carries its Origin. Never reaches the asset handler.
inline constexpr std::string_view kPageRequestHeader = "X-Vestrel-Page";
// Plain form uploads: the web view cannot submit a form that holds a file (it crashes reading
// the body), so the compatibility script POSTs the encoded form to kFormPath with the
// form's action (path and query) in kFormActionHeader and gets a one-shot token back; it
// then submits an empty form to kFormPath + "/" + token, which the shell serves as the
// original POST to the action, as a navigation.
inline constexpr std::string_view kFormPath = "/__vestrel/form";
inline constexpr std::string_view kFormActionHeader = "X-Vestrel-Form-Action";
// Browsers give up after 20 redirects as well.
inline constexpr int kMaxRedirects = 20;

// A request as the web view sent it.
struct Incoming {
  std::string Method;
  std::string URI;  // absolute: "vestrel://app/path?query"
  http::HeaderMap Header;
  std::string Body;
  // A verdict the backend itself gives (a file fetched again for saving): whether the request
  // goes with the user's session. Unset: decided from the request.
  std::optional<bool> Ours = std::nullopt;
};

// The status to answer with at once, before the body is even read, or 0 to go on.
// 403 keeps other origins from acting with the user's session: an Origin that is present
// must be ours; and since WebKit sends none with a foreign frame's no-cors POST, a request
// other than GET or HEAD without our Origin must carry kPageRequestHeader or a Referer on
// our origin. 501 for a WebSocket upgrade, which a scheme handler cannot carry, and for a
// multipart navigation: a form that went past the compatibility script, whose body may
// hold a file that crashes WebKit when read. Every method other than these goes on to the
// asset handler (OPTIONS, PROPFIND and the like are the service's to answer).
int RefusalStatus(std::string_view method, const http::HeaderMap& header);

// Whether a document of another origin made the request, by what the web view sent: an
// Origin other than ours (also "null"), a Referer of another origin, or a Sec-Fetch-Site
// other than "same-origin" or "none" (a request the user started). Any one of them is
// enough; none at all counts as ours, which holds only because the backend lets nothing
// else through: subresources only from frames of ours, documents of our origin into child
// frames only under a ticket (see tickets.h), so a plain navigation is the window's own.
bool FromForeignDocument(const http::HeaderMap& header);
// Removes kForeignInitiatorHeader, whatever its value, then sets it when
// FromForeignDocument: the verdict the asset handler sees is always the shell's.
void MarkInitiator(http::HeaderMap& header);

// WebKit marks navigations (top frame and frames) with Upgrade-Insecure-Requests and
// nothing else with it.
bool IsNavigation(const http::HeaderMap& header);

// The app tells page loads from a script's requests by their Fetch Metadata
// (Sec-Fetch-Mode, Sec-Fetch-Dest). Where the web view sent neither, this states what the
// shell knows of the request: a navigation is mode "navigate", destination "document";
// anything else is mode "cors" with an Origin or "no-cors" without, destination "image" or
// "style" by its Accept, else "empty".
void AddFetchMetadata(http::HeaderMap& header);

// The path and query of a URI on our origin ("/" when only the origin is given), without
// its fragment, or nothing for any other origin.
std::optional<std::string> RequestURIOf(std::string_view uri);

// Whether Serve answers the request from memory without waiting on anything: a GET of the
// shell's own scripts. A backend may then serve it on its UI thread at once; the page's
// parser waits for these scripts and should not wait behind the page's other requests.
bool AnswersFromMemory(const Incoming& in);

// Start pages get the shell's scripts: GET of "/", ".../" or ".../index.html".
bool IsIndexPath(std::string_view path);

// Where a redirect leads: Location resolved against the request's URI.
std::optional<http::URL> ResolveLocation(std::string_view requestURI, std::string_view location);
bool IsOurOrigin(const http::URL& url);
bool IsRedirectStatus(int status);

// The method and body a redirected request keeps, as browsers do it: 303 turns everything
// but HEAD into a body-less GET, 301 and 302 turn POST into GET, 307 and 308 keep both.
struct RedirectedMethod {
  std::string Method;
  bool KeepBody;
};
RedirectedMethod MethodAfterRedirect(int status, std::string_view method);

// Where a redirected navigation may go: within our origin it is followed (target: the
// absolute address on our origin); to an http(s) page elsewhere it opens in the default
// browser (target: that page) and the window stays where it was; anything else (javascript:,
// data:, file:, an address that does not parse) is refused.
struct NavigationRedirect {
  enum class Kind { Follow, OpenExternal, Refuse };
  Kind kind;
  std::string target;
};
NavigationRedirect ClassifyNavigationRedirect(std::string_view requestURI,
                                              std::string_view location);

struct ServeConfig {
  http::Handler Handler;
  std::string RuntimeScript;  // as served, bindings filled in
  std::string BridgeScript;
  Color Background;  // of the shell's own 404 page
  std::shared_ptr<FormStash> Forms = std::make_shared<FormStash>();
  // Hands an http(s) page elsewhere to the default browser; called on the request's own
  // thread, so it must pass the work to the UI thread and return. Unset: nothing opens.
  // Only navigations that are ours get this far; from is the address the web view asked
  // for (whether the user started that navigation is the backend's to know).
  std::function<void(const std::string& url, const std::string& from)> OpenExternal = nullptr;
  // Documents in frames and redirected navigations go on under these. Unset: no frame
  // proof, and redirects go on under their plain address.
  std::shared_ptr<Tickets> Navigations = nullptr;
};

// Serves one request into w. w.Abort() with nothing written means the load must fail as a
// network error (too many redirects, or a handler that broke off before answering).
// A throwing handler becomes a 500 or a broken-off answer. The one exception that leaves
// is http::WouldWait, inside a NoWaitScope, with nothing written: the answer is not at
// hand, and the request must be served again where waiting is allowed.
void Serve(const ServeConfig& config, Incoming in, http::ResponseWriter& w);

}  // namespace vestrel::shell
