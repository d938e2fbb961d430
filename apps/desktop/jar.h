#pragma once
// The backend's cookies, kept by the application rather than by the web view: the proxy
// hands every response's cookies to the jar and asks it which to send with each request.
// Cookies with an expiry are also kept in the session file, so that a sign-in survives a
// restart; the others end with the process, like a browser's session cookies.
//
// The session file holds the session in clear text. What protects it is where it lives:
// a folder created 0700 and a file that is never wider than 0600, not even for a moment.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/http/cookie.h"
#include "platform/http/rfc3339.h"

namespace vestrel::desktop {

// One cookie as the jar holds it and as the session file records it.
struct storedCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  // None: a session cookie, kept in memory only. The offset only decides how the instant is
  // written: local for expiries from Max-Age, UTC for those from Expires, as read for
  // entries loaded from the file.
  std::optional<http::OffsetTime> Expires;
  // A cookie the page may see (set without HttpOnly, by the service or by a page script):
  // the web view holds it too, and its own store is what says which of these a request
  // carries. The others (HttpOnly) only ever live here.
  bool Page = false;

  bool operator==(const storedCookie&) const = default;
};

class SessionJar;
using SessionClock = std::function<http::SysTime()>;

// The jar of the session file at path; an empty path gives a jar that lives in memory only.
// It never fails: a file that is missing, unreadable or does not decode gives an empty jar,
// and the first Store replaces it. now is the jar's only source of time.
std::unique_ptr<SessionJar> OpenSessionJar(std::string path,
                                           SessionClock now = &std::chrono::system_clock::now);

// "Vestrel/session.json" in the user's configuration directory: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config; on macOS $HOME/Library/Application Support.
// Fails with "$HOME is not defined" when the home directory is needed and empty or unset.
Result<std::string> DefaultSessionPath();

// Safe to share between threads: each call holds the jar's lock from start to end, through
// the file write of Store.
class SessionJar {
 public:
  SessionJar(const SessionJar&) = delete;
  SessionJar& operator=(const SessionJar&) = delete;

  // Takes one response's cookies in the order of its Set-Cookie lines: each one replaces the
  // entry of the same path and name (its Domain plays no part), or deletes it when its value
  // is empty, its Max-Age is 0 or less or its expiry is not later than now. A missing or
  // relative Path means "/". Then the session file is rewritten, changed or not. An empty
  // list does nothing at all.
  // Returns the new AccountKey when the answer changed it (after the hook was told).
  std::optional<std::string> Store(const std::vector<http::Cookie>& received);

  // The cookies (Name and Value only) to send with a request for requestPath: those whose
  // path is "/", equals requestPath or is a directory above it. Longer paths come first, as
  // browsers send them, so that a backend reading the first of two same-named cookies gets
  // the more specific one. Expired entries are dropped from memory on the way; the file
  // keeps them until the next save.
  std::vector<http::Cookie> For(std::string_view requestPath);
  // The same, of the cookies no page may see only (HttpOnly): what the app adds to the
  // web view's own cookies on the way to the service.
  std::vector<http::Cookie> HiddenFor(std::string_view requestPath);
  // The cookies pages may see, as the web view holds them now (after a page script set or
  // deleted one): they replace every such entry of the jar. Entries the page cannot see
  // stay as they are. The session file is rewritten when anything changed.
  void ReplacePageCookies(const std::vector<storedCookie>& page);
  // The cookies pages may see, for the web view's store at start.
  std::vector<storedCookie> PageCookies();

  // Who the jar's session is, as a name that reveals nothing of it: a digest of the path,
  // name and value of every cookie no page sees (of every cookie when there is none such),
  // or "" when it holds none. It changes with a sign-in, a
  // sign-out and an account switch; the web view's caches key personal answers on it.
  std::string AccountKey();
  // Called (on the thread of the Store that did it, outside the jar's lock) when a Store
  // changed AccountKey, with the new key. Set once, before the jar is shared.
  void OnAccountChange(std::function<void(const std::string& key)> hook) {
    accountChanged = std::move(hook);
  }

 private:
  std::string accountKeyLocked() const;
  void storeLocked(const std::vector<http::Cookie>& received);
  std::vector<http::Cookie> forLocked(std::string_view requestPath, bool hiddenOnly = false);
  friend std::unique_ptr<SessionJar> OpenSessionJar(std::string path, SessionClock now);

  // Orders keys (path, byte 0, name) by longer path first, then bytewise.
  struct longerPathFirst {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  SessionJar(std::string filePath, SessionClock clock)
      : path(std::move(filePath)), now(std::move(clock)) {}

  // Writes every entry with an expiry (passed or not) to the file. Failures leave the old
  // file in place and are not reported: the jar goes on working in memory.
  void saveLocked();

  std::mutex mu;           // guards cookies and every write of the file
  const std::string path;  // the session file; empty: memory only
  const SessionClock now;
  std::map<std::string, storedCookie, longerPathFirst> cookies;
  std::function<void(const std::string&)> accountChanged;
};

// The session file's content: a compact JSON array of {"name","value","path","expires"}
// objects, with <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 written as U+FFFD;
// "expires" is RFC 3339, or null for a cookie without expiry; "[]" for no cookies. A cookie
// pages may see also has "page":true after "expires" (readers that do not know the member
// ignore it; without it, a cookie is one no page sees).
std::string encodeSessionFile(const std::vector<storedCookie>& entries);

// Reads that content back. null means no entries; unknown members are ignored; missing
// or null members leave their field empty, as does the time 0001-01-01T00:00:00Z for
// "expires". Anything else is an error, and then none of the entries count.
Result<std::vector<storedCookie>> decodeSessionFile(std::string_view content);

}  // namespace vestrel::desktop
