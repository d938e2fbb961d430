/*
 * Plays the hosted service from state kept in memory: sign-in codes, sessions, page reports and a
 * health switch. /signin mints a code and sends the browser with it to a loopback port,
 * /api/session trades the code for a session cookie, and userOf turns that cookie back into a user
 * name on later requests. mu_ guards codes_, sessions_ and reports_; of these only sessions_ is
 * also written to disk. Handler builds the routes once and puts a Host check in front of them,
 * which needs the port set through SetPort before requests are served.
 */
#include "tools/standin/routes.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/base/file.h"
#include "platform/base/random.h"
#include "platform/base/text.h"
#include "platform/http/body.h"
#include "platform/http/cookie.h"
#include "platform/http/embed.h"
#include "platform/http/file_server.h"
#include "platform/http/mux.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "tools/standin/live.h"

namespace vestrel::standin {

// Generated from pages/ at build time.
std::span<const http::EmbeddedFile> embeddedPages();

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kSessionCookie = "session";
constexpr std::string_view kUser = "Аня Смирнова";
// A sign-in code is good for one trade, and only for a short while.
constexpr auto kCodeLifetime = 10min;
// Bounds on what a page can make the service hold.
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxReports = 5000;
constexpr size_t kMaxCodes = 10000;
constexpr int kStreamEvents = 5;
constexpr auto kStreamPause = 200ms;

// Codes and sessions must not be guessable.
std::string randomToken() {
  return RandomHex(32);
}

// Returns a fresh copy for the caller to fill in. The tree is built on the first call, and a name
// it lacks gives an empty page, not an error.
std::string page(std::string_view name) {
  static const http::EmbeddedTree tree(embeddedPages());
  return std::string(tree.ReadFile("pages/" + std::string(name)).value_or(""));
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, or the loop would never
// end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// On false the 405 answer, with an Allow header such as "GET, HEAD", is already written, and the
// caller must return at once. HEAD counts only where it is listed.
bool allowMethods(http::ResponseWriter& w, const http::Request& r,
                  std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) {
    if (r.Method == m) return true;
  }
  std::string allow;
  for (std::string_view m : methods) allow += (allow.empty() ? "" : ", ") + std::string(m);
  w.Header().Set("Allow", allow);
  http::WriteError(w, "method not allowed", 405);
  return false;
}

void writeJSON(http::ResponseWriter& w, int status, const json& value) {
  http::WriteAnswer(w, status, http::kJSONType, value.dump() + "\n");
}

void writeHTML(http::ResponseWriter& w, int status, std::string_view html) {
  http::WriteAnswer(w, status, http::kHTMLType, html);
}

// Location is sent as given and only the link in the body is escaped, so callers pass URLs built
// from the checked Host, a parsed port number or a minted code.
void redirect(http::ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  writeHTML(w, 302,
            "<!DOCTYPE html><meta charset=\"utf-8\"><title>Переход</title><p><a href=\"" +
                htmlEscape(location) + "\">Продолжить</a></p>\n");
}

// The origin the client addressed; Host was checked to be this service on loopback.
std::string originOf(const http::Request& r) {
  return "http://" + r.Host;
}

std::string queryValue(const http::Request& r, std::string_view key) {
  return http::ParseQuery(r.Target.RawQuery).values.Get(key);
}

// No body reads as an empty string; nothing is returned for a read error or a body over the limit.
// The limit is tested after each append, so at most one extra 16 KiB chunk is held.
std::optional<std::string> readBody(http::Request& r) {
  if (!r.Body) return std::string();
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Body->Read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > kMaxBody) return std::nullopt;
  }
}

// The value of a cookie the request carries, if it carries it.
std::optional<std::string> cookieValue(const http::Request& r, std::string_view name) {
  const auto* lines = r.Header.Values("Cookie");
  if (!lines) return std::nullopt;
  for (const std::string& line : *lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      size_t eq = pair.find('=');
      // The name must match exactly and the value starts after the first '=', so "a=1;
      // session=x=y" yields "x=y" for session. The first match wins; "session=" gives an empty
      // value, not an absent one.
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
    }
  }
  return std::nullopt;
}

// A port the browser may be sent to: 1 to 65535 in plain decimal digits.
std::optional<int> listenerPort(std::string_view s) {
  // Five characters keep port at 99999 or less, so the sum cannot overflow before the range check.
  // Leading zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// What a cookie exercise may set: a name sendable as is, a value of plain characters.
bool validCookieValue(std::string_view v) {
  if (v.size() > 256) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
          c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}
// The session cookie is refused by name. The characters allowed leave out ';', '=', spaces and
// line breaks, so a name or value cannot add attributes to Set-Cookie.
bool validCookieName(std::string_view n) {
  return !n.empty() && n != kSessionCookie && validCookieValue(n);
}

}  // namespace

Service::Service(Options opts)
    : autotest_(opts.autotest), sessionsFile_(std::move(opts.sessionsFile)), up_(!opts.startDown) {
  // Runs without mu_, as no handler exists yet.
  loadSessions();
}

// A missing file is a first start; a broken one is said and started over, never fatal.
void Service::loadSessions() {
  if (sessionsFile_.empty()) return;
  auto text = readWholeFile(sessionsFile_);
  if (!text) {
    if (!text.error().Is(std::make_error_code(std::errc::no_such_file_or_directory))) {
      std::fprintf(stderr, "vestrel-standin: sign-ins not read: %s\n",
                   text.error().Message().c_str());
    }
    return;
  }
  json j = json::parse(*text, nullptr, false);
  // Parsing is told not to throw, so malformed text yields a discarded value, which is no object
  // either and lands here.
  if (!j.is_object()) {
    std::fprintf(stderr, "vestrel-standin: %s is not a sign-in file; starting without\n",
                 sessionsFile_.c_str());
    return;
  }
  for (const auto& [token, user] : j.items()) {
    if (user.is_string() && !token.empty()) sessions_.emplace(token, user.get<std::string>());
  }
}

// Readable by the user only: the tokens are what the app's session file holds as cookies.
void Service::saveSessionsLocked() {
  // The caller holds mu_, as newSession and endSession do, which keeps writes in the order of the
  // changes. The whole map is rewritten each time, and a failed write is only logged: the sessions
  // in memory stay valid.
  if (sessionsFile_.empty()) return;
  json j = json::object();
  for (const auto& [token, user] : sessions_) j[token] = user;
  if (auto saved = replaceFile(sessionsFile_, j.dump() + "\n", ReplaceOptions{0600, false});
      !saved) {
    std::fprintf(stderr, "vestrel-standin: sign-ins not kept: %s\n",
                 saved.error().Message().c_str());
  }
}

std::string Service::mintCode() {
  std::string code = randomToken();
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  std::erase_if(codes_, [&](const auto& entry) { return entry.second <= now; });
  // Expired codes are gone by now, so this drops a live one; it is the entry the container lists
  // first, not one picked by age.
  if (codes_.size() >= kMaxCodes) codes_.erase(codes_.begin());
  codes_.emplace(code, now + kCodeLifetime);
  return code;
}

// Lookup and removal share one lock, so of two requests with the same code only one can succeed.
// An expired code is removed too and returns false.
bool Service::redeemCode(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return false;
  const bool fresh = it->second > Clock::now();
  codes_.erase(it);  // used or expired, it never works again
  return fresh;
}

std::string Service::newSession() {
  std::string token = randomToken();
  std::lock_guard lock(mu_);
  sessions_.emplace(token, std::string(kUser));
  saveSessionsLocked();
  return token;
}

// Empty for a guest: a missing cookie and an unknown token look the same to callers.
std::string Service::userOf(const http::Request& r) {
  auto token = cookieValue(r, kSessionCookie);
  if (!token) return {};
  std::lock_guard lock(mu_);
  auto it = sessions_.find(*token);
  return it == sessions_.end() ? std::string() : it->second;
}

void Service::endSession(const http::Request& r) {
  auto token = cookieValue(r, kSessionCookie);
  if (!token) return;
  std::lock_guard lock(mu_);
  // An unknown token changes nothing, so the file is left alone.
  if (sessions_.erase(*token) > 0) saveSessionsLocked();
}

void Service::addReport(json report) {
  std::lock_guard lock(mu_);
  if (reports_.size() >= kMaxReports) reports_.erase(reports_.begin());
  reports_.push_back(std::move(report));
}

json Service::reports() {
  std::lock_guard lock(mu_);
  return json(reports_);
}

// The handlers capture this, so the service must outlive the server that runs them.
http::Handler Service::Handler() {
  http::Mux mux;

  mux.Handle("/health", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "HEAD"})) return;
    if (up_) {
      http::WriteAnswer(w, 200, http::kPlainTextType, "ok\n");
    } else {
      http::WriteAnswer(w, 503, http::kPlainTextType, "down\n");
    }
  });

  mux.Handle("/__standin/health", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"POST"})) return;
    std::string state = queryValue(r, "state");
    if (state != "up" && state != "down") {
      http::WriteError(w, "state must be up or down", 400);
      return;
    }
    // Only /health reads this; the other routes answer as before while the service counts as down.
    up_ = state == "up";
    writeJSON(w, 200, {{"state", state}});
  });

  mux.Handle("/__standin/report", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"POST"})) return;
    auto body = readBody(r);
    // An unreadable or oversized body becomes the same discarded value as malformed JSON, so one
    // branch refuses both.
    json report = body ? json::parse(*body, nullptr, false) : json(json::value_t::discarded);
    if (report.is_discarded()) {
      writeJSON(w, 400, {{"ok", false}, {"error", "тело отчёта — не JSON"}});
      return;
    }
    addReport(std::move(report));
    writeJSON(w, 200, {{"ok", true}});
  });

  mux.Handle("/__standin/reports", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "DELETE"})) return;
    if (r.Method == "DELETE") {
      // This lock ends with the block because reports() takes mu_ itself. A DELETE thus answers
      // with the list as it stands after clearing.
      std::lock_guard lock(mu_);
      reports_.clear();
    }
    writeJSON(w, 200, reports());
  });

  mux.Handle("/", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "HEAD"})) return;
    const std::string user = userOf(r);
    std::string html = page("index.html");
    replaceAll(html, "{{autotest}}", autotest_ || queryValue(r, "autotest") == "1" ? "1" : "0");
    replaceAll(html, "{{signed-in}}", user.empty() ? "0" : "1");
    // Filled in last, so text in the user name is not searched for the other placeholders; it is
    // escaped because it lands in HTML.
    replaceAll(html, "{{who}}",
               htmlEscape(user.empty() ? "Вы не вошли." : "Вы вошли как " + user + "."));
    writeHTML(w, 200, html);
  });

  // The tutor's answer, streamed over a WebSocket with the session.
  mux.Handle("/live", [this](http::ResponseWriter& w, http::Request& r) {
    ServeLiveTutor(w, r, userOf(r), originOf(r));
  });

  mux.Handle("/lesson", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "HEAD"})) return;
    std::string id = queryValue(r, "id");
    // One to three digits, so "7" and "042" pass and "1000" does not. Being digits only, id goes
    // into the page unescaped.
    if (id.empty() || id.size() > 3 || id.find_first_not_of("0123456789") != std::string::npos) {
      http::WriteError(w, "урок не найден", 404);
      return;
    }
    std::string html = page("lesson.html");
    replaceAll(html, "{{autotest}}", autotest_ ? "1" : "0");
    replaceAll(html, "{{signed-in}}", userOf(r).empty() ? "0" : "1");
    replaceAll(html, "{{id}}", id);
    writeHTML(w, 200, html);
  });

  // The pages' shared style and script.
  http::Handler files = http::FileServer(*http::EmbeddedTree(embeddedPages()).Sub("pages"));
  mux.Handle("/standin.css", files);
  mux.Handle("/standin.js", files);

  // The browser's part of sign-in: here the real service would ask who the user is. The
  // code only ever goes to the app's listener on loopback, at a port given as a number.
  mux.Handle("/signin", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET"})) return;
    auto port = listenerPort(queryValue(r, "port"));
    if (!port) {
      http::WriteError(w, "Неверный порт для входа: нужно число от 1 до 65535.", 400);
      return;
    }
    // The browser applies this policy to the redirected request, so the listener gets no Referer.
    w.Header().Set("Referrer-Policy", "no-referrer");
    redirect(w, "http://127.0.0.1:" + std::to_string(*port) + "/auth?code=" + mintCode());
  });

  mux.Handle("/api/session", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"POST"})) return;
    auto body = readBody(r);
    std::string code;
    if (body && r.Header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      code = http::ParseQuery(*body).values.Get("code");
    } else if (body) {
      json j = json::parse(*body, nullptr, false);
      if (j.is_object() && j.contains("code") && j["code"].is_string()) {
        code = j["code"].get<std::string>();
      }
    }
    // An unreadable body, malformed JSON or a missing code leaves code empty and ends in the same
    // 401. redeemCode uses the code up, so it must run only once per request.
    if (code.empty() || !redeemCode(code)) {
      writeJSON(w, 401, {{"ok", false}, {"error", "код входа неизвестен или уже использован"}});
      return;
    }
    // 2592000 seconds is 30 days. That limit is the browser's: entries in sessions_ carry no
    // expiry and stay until endSession removes them.
    w.Header().Add("Set-Cookie", std::string(kSessionCookie) + "=" + newSession() +
                                     "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
    writeJSON(w, 200, {{"ok", true}, {"user", kUser}});
  });

  mux.Handle("/api/logout", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"POST"})) return;
    endSession(r);
    // Max-Age=0 makes the browser drop the cookie; the name and Path must match those set at
    // sign-in. This is sent, with ok, even when there was no session.
    w.Header().Add("Set-Cookie",
                   std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    writeJSON(w, 200, {{"ok", true}});
  });

  mux.Handle("/api/me", [this](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET"})) return;
    const std::string user = userOf(r);
    if (user.empty()) {
      writeJSON(w, 200, {{"signedIn", false}});
    } else {
      writeJSON(w, 200, {{"signedIn", true}, {"user", user}});
    }
  });

  // Redirects to this service's own absolute origin: the app must make them local.
  mux.Handle("/go/home", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "HEAD"})) return;
    redirect(w, originOf(r) + "/");
  });
  // The Set-Cookie travels on the 302 itself, so a client must store it before following the
  // redirect to have it on the next request.
  mux.Handle("/go/lesson", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "HEAD"})) return;
    w.Header().Add("Set-Cookie", "last_lesson=1; Path=/; Max-Age=86400; SameSite=Lax");
    redirect(w, originOf(r) + "/lesson?id=1");
  });
  mux.Handle("/api/hx-next", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "POST"})) return;
    // htmx reads this header from the answer and navigates there itself. The status stays 200
    // because the browser would follow a 3xx before the script saw it.
    w.Header().Set("HX-Redirect", originOf(r) + "/lesson?id=2");
    writeHTML(w, 200, "<p>Переходим к следующему уроку…</p>\n");
  });

  mux.Handle("/api/events", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET"})) return;
    w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Flush();
    for (int i = 1; i <= kStreamEvents; ++i) {
      // No pause before the first event: five events take four pauses, 800 ms in all, which fits
      // in the two seconds main allows at shutdown.
      if (i > 1) std::this_thread::sleep_for(kStreamPause);
      json data = {{"n", i}, {"of", kStreamEvents}, {"text", "Шаг " + std::to_string(i)}};
      // The blank line ends an event. dump() without indentation stays on one line, as a line
      // break would cut the data field short.
      if (!w.Write("id: " + std::to_string(i) + "\nevent: step\ndata: " + data.dump() + "\n\n")) {
        return;  // the reader went away
      }
      (void)w.Flush();
    }
  });

  // Cookie exercises; the session cookie is not theirs to touch.
  mux.Handle("/api/cookies/set", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "POST"})) return;
    std::string name = queryValue(r, "name"), value = queryValue(r, "value");
    if (!validCookieName(name) || !validCookieValue(value)) {
      http::WriteError(w, "name and value: letters, digits, '-', '_', '.'", 400);
      return;
    }
    w.Header().Add("Set-Cookie", name + "=" + value + "; Path=/; Max-Age=86400; SameSite=Lax");
    writeJSON(w, 200, {{"ok", true}, {"name", name}, {"value", value}});
  });
  mux.Handle("/api/cookies/replace", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "POST"})) return;
    std::string name = queryValue(r, "name"), value = queryValue(r, "value");
    if (!validCookieName(name) || !validCookieValue(value)) {
      http::WriteError(w, "name and value: letters, digits, '-', '_', '.'", 400);
      return;
    }
    // Taken from the request, so it is the value before this answer's Set-Cookie. The JSON tells
    // an absent cookie (null) from an empty one ("").
    auto old = cookieValue(r, name);
    w.Header().Add("Set-Cookie", name + "=" + value + "; Path=/; Max-Age=86400; SameSite=Lax");
    writeJSON(w, 200,
              {{"ok", true},
               {"name", name},
               {"old", old ? json(*old) : json(nullptr)},
               {"value", value}});
  });
  mux.Handle("/api/cookies/delete", [](http::ResponseWriter& w, http::Request& r) {
    if (!allowMethods(w, r, {"GET", "POST"})) return;
    std::string name = queryValue(r, "name");
    if (!validCookieName(name)) {
      http::WriteError(w, "name: letters, digits, '-', '_', '.'", 400);
      return;
    }
    const bool had = cookieValue(r, name).has_value();
    w.Header().Add("Set-Cookie", name + "=; Path=/; Max-Age=0; SameSite=Lax");
    writeJSON(w, 200, {{"ok", true}, {"name", name}, {"had", had}});
  });

  // What reached the service. The session cookie's value is hidden: a page must not be
  // able to read an HttpOnly cookie back through an echo.
  mux.Handle("/api/echo-headers", [](http::ResponseWriter& w, http::Request& r) {
    json headers = json::object();
    for (const auto& field : r.Header) {
      // Keyed by the name as it arrived: the echo shows what the client really sent.
      const bool cookie = http::HeaderMap::EqualFold(field.name, "Cookie");
      const char* sep = cookie ? "; " : ", ";
      std::string joined;
      for (const std::string& v : field.values) joined += (joined.empty() ? "" : sep) + v;
      // An empty value is left alone: there is nothing to hide, and "session=" would turn into
      // "session=hidden".
      if (auto session = cookieValue(r, kSessionCookie); cookie && session && !session->empty()) {
        replaceAll(joined, std::string(kSessionCookie) + "=" + *session,
                   std::string(kSessionCookie) + "=hidden");
      }
      headers[field.name] = joined;
    }
    writeJSON(w, 200, {{"method", r.Method}, {"uri", r.RequestURI}, {"headers", headers}});
  });

  return [this, routes = mux.AsHandler()](http::ResponseWriter& w, http::Request& r) {
    // Read on each request, because main builds this handler before Listen has settled the port.
    const std::string port = std::to_string(port_.load());
    // Host must carry the port, so a bare "localhost" gets 403. The check runs before every route,
    // and originOf relies on it when it builds redirects and the Origin that /live accepts.
    if (r.Host != "127.0.0.1:" + port && r.Host != "localhost:" + port) {
      http::WriteError(w, "unexpected Host", 403);
      return;
    }
    routes(w, r);
  };
}

}  // namespace vestrel::standin
