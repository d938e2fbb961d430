#include "apps/desktop/login.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "platform/http/mux.h"
#include "platform/http/status.h"
#include "platform/http/url.h"

namespace vestrel::desktop {

const std::string_view kLoginCallbackPage = R"html(<!DOCTYPE html>
<html lang="ru">
<head>
<meta charset="utf-8">
<title>Вестрел</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;text-align:center;background:#FBF6EE;color:#2B2118;font:17px/1.5 -apple-system,"Segoe UI",Cantarell,Ubuntu,sans-serif}
h1{font-size:26px}
</style>
</head>
<body>
<main>
<h1>Готово</h1>
<p>Вернитесь в приложение Вестрел.<br>Эту вкладку можно закрыть.</p>
</main>
</body>
</html>
)html";

namespace {

// A browser sends its whole request at once; a peer that trickles bytes is cut off rather
// than allowed to hold a thread.
constexpr std::chrono::seconds kHeaderTimeout{5};
constexpr std::chrono::seconds kShutdownDeadline{1};

// Only a browser that addressed this listener by a loopback name and this port: a page
// that had its own host name resolve to 127.0.0.1 (DNS rebinding) sends its own name.
bool isOurHost(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  host.remove_suffix(suffix.size());
  return host == "127.0.0.1" || http::HeaderMap::EqualFold(host, "localhost");
}

}  // namespace

LoginListener::LoginListener(CodeFunc onCode) : OnCode(std::move(onCode)) {}

bool IsSignInLink(std::string_view link, std::string_view backendURL, int port) {
  if (port <= 0) return false;
  auto url = http::ParseURL(link);
  auto backend = http::ParseURL(backendURL);
  if (!url || !backend || url->Scheme != backend->Scheme || url->Scheme.empty() ||
      !equalFold(url->Host, backend->Host)) {
    return false;
  }
  const std::string digits = std::to_string(port);
  for (const auto& [key, value] : http::ParseQuery(url->RawQuery).values.pairs) {
    if (value == digits) return true;
    for (const char* host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
      size_t at = value.find(host + digits);
      size_t end = at + std::strlen(host) + digits.size();
      if (at != std::string::npos &&
          (end == value.size() || !std::isdigit(static_cast<unsigned char>(value[end])))) {
        return true;
      }
    }
  }
  return false;
}

Result<int> LoginListener::Port() {
  std::lock_guard lock(mu);
  if (port != 0) return port;

  http::Mux mux;
  mux.Handle("/auth", [this](http::ResponseWriter& w, http::Request& r) { serveAuth(w, r); });
  // The port is known only once bound, and set before serving starts.
  auto bound = std::make_shared<std::atomic<int>>(0);
  http::Handler routes = mux.AsHandler();
  http::ServerOptions opts;
  opts.HeaderTimeout = kHeaderTimeout;
  auto server = std::make_unique<http::Server>(
      [bound, routes](http::ResponseWriter& w, http::Request& r) {
        if (!isOurHost(r.Host, bound->load())) {
          http::WriteError(w, "forbidden", 403);
          return;
        }
        routes(w, r);
      },
      opts);
  auto listening = server->Listen("127.0.0.1", 0);
  if (!listening) return Fail(listening.error());
  bound->store(*listening);
  // Serving that never starts would leave a port nobody answers on: report it like a
  // socket that could not be opened.
  if (auto started = server->Start(); !started) return Fail(started.error());

  srv = std::move(server);
  port = *listening;
  return port;
}

void LoginListener::Close() {
  std::lock_guard lock(mu);
  if (!srv) return;
  srv->Shutdown(kShutdownDeadline);
  srv.reset();
  port = 0;
}

void LoginListener::serveAuth(http::ResponseWriter& w, http::Request& r) {
  if (r.Method != "GET") {
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  // The service's sign-in ends with a navigation of the browser's tab. A request the
  // browser marks as anything else (an image, a script, a fetch of another site's page)
  // is not that, and must not hand the app a code.
  if (std::string_view mode = r.Header.Get("Sec-Fetch-Mode");
      r.Header.Has("Sec-Fetch-Mode") && mode != "navigate") {
    http::WriteError(w, "forbidden", 403);
    return;
  }
  // Pairs that do not decode are skipped; the code is the first value that does.
  std::string code = http::ParseQuery(r.Target.RawQuery).values.Get("code");
  if (OnCode) OnCode(code);

  http::WriteAnswer(w, 200, http::kHTMLType, kLoginCallbackPage, http::Keeping::NoStore,
                    {{"Referrer-Policy", "no-referrer"}});
}

}  // namespace vestrel::desktop
