#pragma once
// Whose request it is, by the Fetch Metadata the web view sends with every request to an
// http origin (a page cannot set or change Sec-Fetch-*). A request is the window's own when
// a document of our origin made it (Sec-Fetch-Site "same-origin": its links, forms, fetches,
// frames, redirects within the origin) or when the window itself navigated ("none" on a
// navigation: the start page, reload, back and forward, a download the user started).
// A request without Fetch Metadata (the engine sends none with a synchronous XHR) is ours
// when its Origin is ours. Anything else (another site's frame or page, a redirect chain
// that passed another site)
// is not ours: it goes without the session's cookies, what it sets is dropped, and it may
// not change anything (an unsafe method is refused).
//
// A function of the request's headers alone, so every handler of the origin (the page
// chain, a WebSocket relay) gives the same answer.

#include <string_view>

#include "platform/http/header_map.h"
#include "platform/http/request.h"

namespace vestrel::shell {

// Who stands before the origin. The window: its web view alone (behind the door), whose shell
// marks what it knows to be another origin's doing. The origin tool (tools/origin): any client
// of a test or a benchmark, where a request without Fetch Metadata is a program that is no
// browser (curl) and stands for the window, and where no shell marks anything, so a mark is a
// client's own and counts for nothing.
enum class Front { Window, OriginTool };

struct Verdict {
  bool Ours = false;
  // 0 to go on; 403 for a request that is not ours and may change something.
  int Refusal = 0;
};

// GET, HEAD and OPTIONS change nothing (OPTIONS: a preflight the engine sends by itself).
bool IsSafeMethod(std::string_view method);

// A request the shell itself marked as another origin's doing (kForeignInitiatorHeader, e.g.
// a new window another origin's frame opened, which the shell loads into the window) is not
// ours whatever else it says: the mark can only take the session away.
Verdict JudgeRequest(std::string_view method, const http::HeaderMap& header,
                     Front front = Front::Window);

// JudgeRequest, with the request then carrying kForeignInitiatorHeader exactly when it is not
// ours: what the handlers behind the verdict (the app's proxy) read, whatever the page sent.
Verdict MarkVerdict(http::Request& req, Front front = Front::Window);

}  // namespace vestrel::shell
