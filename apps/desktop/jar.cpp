#include "apps/desktop/jar.h"

#include "platform/http/digest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base/fd.h"
#include "platform/base/file.h"
#include "platform/base/text.h"

namespace vestrel::desktop {
namespace {

// 0001-01-01T00:00:00Z: written for "no time at all" by some writers of such files.
constexpr int64_t kZeroTimeUnixSeconds = -62135596800;

std::string keyOf(std::string_view path, std::string_view name) {
  std::string key;
  key.reserve(path.size() + 1 + name.size());
  key.append(path);
  key.push_back('\0');
  key.append(name);
  return key;
}

// RFC 6265 section 5.1.4 path-match, for request paths that begin with "/".
bool pathMatches(std::string_view cookiePath, std::string_view requestPath) {
  if (cookiePath == "/" || cookiePath == requestPath) return true;
  std::string_view dir = cookiePath;
  if (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return requestPath.size() > dir.size() && requestPath.substr(0, dir.size()) == dir &&
         requestPath[dir.size()] == '/';
}

// The session file is ours and small. Anything else at its path (a FIFO that would block
// the open, a device or a link to one, a file too big to be a jar) is read as no file.
constexpr uint64_t kMaxSessionFile = 1 << 20;

// Holds an advisory lock on a file beside the session file for as long as it lives, so
// that writers of one session file (a second copy of the app, a tool) take turns. Without
// the lock file (something else stands at its path) saving goes on unlocked: a save that
// could be torn is impossible anyway, since every writer has its own temporary file.
class SaveLock {
 public:
  explicit SaveLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)) {
    if (!fd_) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd_.reset();
      return;
    }
    int rc;
    while ((rc = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
  }
  // Whether this writer has the file to itself: no other one is between write and rename.
  bool Held() const { return held_; }

 private:
  Fd fd_;  // closing it releases the lock
  bool held_ = false;
};

// Temporary files of saves that never got to their rename (the process was killed): with
// the lock held no writer is busy with one, so they go before they pile up.
void removeLeftovers(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DirPtr d(::opendir(dir.c_str()));
  if (!d) return;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::string_view suffix = name.substr(prefix.size());
    if (!std::all_of(suffix.begin(), suffix.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    std::string full = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(full.c_str());
  }
}

}  // namespace

bool SessionJar::longerPathFirst::operator()(const std::string& a, const std::string& b) const {
  size_t pa = a.find('\0');
  size_t pb = b.find('\0');
  if (pa != pb) return pa > pb;
  return a < b;
}

std::string encodeSessionFile(const std::vector<storedCookie>& entries) {
  std::string out = "[";
  for (const auto& c : entries) {
    if (out.size() > 1) out.push_back(',');
    out += "{\"name\":";
    appendJSONString(out, c.Name);
    out += ",\"value\":";
    appendJSONString(out, c.Value);
    out += ",\"path\":";
    appendJSONString(out, c.Path);
    out += ",\"expires\":";
    if (c.Expires) {
      appendJSONString(out, http::FormatRFC3339(*c.Expires));
    } else {
      out += "null";
    }
    if (c.Page) out += ",\"page\":true";
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

Result<std::vector<storedCookie>> decodeSessionFile(std::string_view content) {
  using nlohmann::json;
  // The JSON reader skips a byte order mark; the file's format has none, so it is garbage.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") return Fail("byte order mark before the array");
  json doc = json::parse(content.begin(), content.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("not JSON");
  std::vector<storedCookie> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return Fail("not an array");
  for (const json& element : doc) {
    if (!element.is_object()) return Fail("an element is not an object");
    storedCookie c;
    const std::pair<const char*, std::string*> strings[] = {
        {"name", &c.Name}, {"value", &c.Value}, {"path", &c.Path}};
    for (const auto& [member, field] : strings) {
      auto it = element.find(member);
      if (it == element.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(fmt::format("\"{}\" is not a string", member));
      *field = it->get_ref<const std::string&>();
    }
    auto it = element.find("expires");
    if (it != element.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("\"expires\" is not a string");
      auto t = http::ParseRFC3339(it->get_ref<const std::string&>());
      if (!t) return Fail(Wrap("\"expires\"", t.error()));
      if (t->UnixSeconds != kZeroTimeUnixSeconds || t->Nanos != 0) c.Expires = t->Zoned();
    }
    if (auto page = element.find("page"); page != element.end() && page->is_boolean()) {
      c.Page = page->get<bool>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::unique_ptr<SessionJar> OpenSessionJar(std::string path, SessionClock now) {
  std::unique_ptr<SessionJar> jar(new SessionJar(std::move(path), std::move(now)));
  if (jar->path.empty()) return jar;
  auto content = readWholeFile(jar->path, {.MaxBytes = kMaxSessionFile, .NoFollow = true});
  if (!content) return jar;
  auto entries = decodeSessionFile(*content);
  if (!entries) return jar;
  // Taken as they stand, expired ones too: the first For drops those. A later entry of the
  // same path and name replaces an earlier one.
  for (auto& c : *entries) jar->cookies.insert_or_assign(keyOf(c.Path, c.Name), std::move(c));
  return jar;
}

Result<std::string> DefaultSessionPath() {
  auto fromEnv = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  auto join = [](std::string dir, std::string_view rest) {
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir + "/" + std::string(rest);
  };
  std::string configDir = fromEnv("XDG_CONFIG_HOME");
#if defined(__APPLE__)
  configDir.clear();
#endif
  if (configDir.empty() || configDir.front() != '/') {
    std::string home = fromEnv("HOME");
    if (home.empty()) return Fail("$HOME is not defined");
#if defined(__APPLE__)
    configDir = join(home, "Library/Application Support");
#else
    configDir = join(home, ".config");
#endif
  }
  return join(configDir, "Vestrel/session.json");
}

std::string SessionJar::accountKeyLocked() const {
  if (cookies.empty()) return {};
  // A service keeps its session in cookies no page sees, as a rule; then a page's own
  // cookie (a preference) is no change of session. A service with none counts every one.
  bool hidden = false;
  for (const auto& [key, c] : cookies) hidden = hidden || !c.Page;
  std::string all;
  for (const auto& [key, c] : cookies) {
    if (hidden && c.Page) continue;
    all += c.Path;
    all.push_back('\0');
    all += c.Name;
    all.push_back('\0');
    all += c.Value;
    all.push_back('\n');
  }
  return http::SHA256Hex(all).substr(0, 32);
}

std::string SessionJar::AccountKey() {
  std::lock_guard<std::mutex> lock(mu);
  return accountKeyLocked();
}

std::optional<std::string> SessionJar::Store(const std::vector<http::Cookie>& received) {
  if (received.empty()) return std::nullopt;
  std::string before, after;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = accountKeyLocked();
    storeLocked(received);
    after = accountKeyLocked();
  }
  if (before == after) return std::nullopt;
  if (accountChanged) accountChanged(after);
  return after;
}

void SessionJar::storeLocked(const std::vector<http::Cookie>& received) {
  const http::SysTime t = now();
  for (const auto& c : received) {
    std::string cookiePath = !c.Path.empty() && c.Path.front() == '/' ? c.Path : "/";
    std::string key = keyOf(cookiePath, c.Name);
    // Max-Age wins over Expires when both are given (RFC 6265 section 5.3, step 3).
    std::optional<http::OffsetTime> expiry;
    if (c.MaxAge > 0) {
      http::SysTime at = http::AddSeconds(t, c.MaxAge);
      expiry = http::OffsetTime{at, http::LocalUTCOffset(at)};
    } else if (c.Expires) {
      expiry = http::OffsetTime{*c.Expires, std::chrono::seconds(0)};
    }
    bool live = c.MaxAge >= 0 && !c.Value.empty() && (!expiry || expiry->Time > t);
    if (live) {
      cookies.insert_or_assign(std::move(key), storedCookie{c.Name, c.Value, std::move(cookiePath),
                                                            expiry, !c.HttpOnly});
    } else {
      cookies.erase(key);
    }
  }
  saveLocked();
}

std::vector<http::Cookie> SessionJar::For(std::string_view requestPath) {
  std::lock_guard<std::mutex> lock(mu);
  return forLocked(requestPath);
}

std::vector<http::Cookie> SessionJar::HiddenFor(std::string_view requestPath) {
  std::lock_guard<std::mutex> lock(mu);
  return forLocked(requestPath, true);
}

void SessionJar::ReplacePageCookies(const std::vector<storedCookie>& page) {
  std::string before, after;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = accountKeyLocked();
    std::map<std::string, storedCookie, longerPathFirst> next;
    for (const auto& [key, c] : cookies)
      if (!c.Page) next.emplace(key, c);
    const http::SysTime t = now();
    for (auto c : page) {
      if (c.Path.empty() || c.Path.front() != '/') c.Path = "/";
      if (c.Value.empty() || (c.Expires && c.Expires->Time <= t)) continue;
      c.Page = true;
      std::string key = keyOf(c.Path, c.Name);
      // A page cannot replace a cookie it may not see (the web view refuses it too).
      if (next.count(key)) continue;
      next.emplace(std::move(key), std::move(c));
    }
    if (next == cookies) return;
    cookies = std::move(next);
    saveLocked();
    after = accountKeyLocked();
  }
  if (before != after && accountChanged) accountChanged(after);
}

std::vector<storedCookie> SessionJar::PageCookies() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<storedCookie> out;
  const http::SysTime t = now();
  for (const auto& [key, c] : cookies)
    if (c.Page && (!c.Expires || c.Expires->Time > t)) out.push_back(c);
  return out;
}

std::vector<http::Cookie> SessionJar::forLocked(std::string_view requestPath, bool hiddenOnly) {
  std::vector<http::Cookie> out;
  const http::SysTime t = now();
  for (auto it = cookies.begin(); it != cookies.end();) {
    const storedCookie& c = it->second;
    if (c.Expires && c.Expires->Time <= t) {
      it = cookies.erase(it);
      continue;
    }
    if (pathMatches(c.Path, requestPath) && !(hiddenOnly && c.Page)) {
      http::Cookie pair;
      pair.Name = c.Name;
      pair.Value = c.Value;
      out.push_back(std::move(pair));
    }
    ++it;
  }
  return out;
}

void SessionJar::saveLocked() {
  if (path.empty()) return;
  std::vector<storedCookie> persistent;
  for (const auto& [key, c] : cookies)
    if (c.Expires) persistent.push_back(c);
  std::string content = encodeSessionFile(persistent);

  size_t slash = path.rfind('/');
  if (slash != std::string::npos && makeDirs(path.substr(0, slash == 0 ? 1 : slash))) return;

  SaveLock lock(path + ".lock");
  if (lock.Held()) removeLeftovers(path);
  // A save that cannot be completed leaves the old file and nothing beside it.
  (void)replaceFile(path, content, ReplaceOptions{0600, false});
}

}  // namespace vestrel::desktop
