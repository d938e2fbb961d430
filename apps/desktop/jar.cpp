#include "apps/desktop/jar.h"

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

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1Fu, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0Fu, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// A JSON string whose bytes are safe to paste into HTML or a script: <, > and & escaped,
// and U+2028 and U+2029, which end a line in older JavaScript. Invalid UTF-8 becomes U+FFFD
// so the file is always valid JSON.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

// Creates dir and its missing parents with mode 0700; true when dir is then a directory.
// Folders that exist already keep their mode.
bool makeDirs(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return dir.empty() || S_ISDIR(st.st_mode);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The session file is ours and small. Anything else at its path (a FIFO that would block
// the open, a device or a link to one, a file too big to be a jar) is read as no file.
constexpr off_t kMaxSessionFile = 1 << 20;

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSessionFile) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return content;
    }
    content.append(buf, static_cast<size_t>(n));
    // Grown past the limit since it was looked at: no jar file either.
    if (content.size() > static_cast<size_t>(kMaxSessionFile)) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

// Holds an advisory lock on a file beside the session file for as long as it lives, so
// that writers of one session file (a second copy of the app, a tool) take turns. Without
// the lock file (something else stands at its path) saving goes on unlocked: a save that
// could be torn is impossible anyway, since every writer has its own temporary file.
class SaveLock {
 public:
  explicit SaveLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
  }
  // Whether this writer has the file to itself: no other one is between write and rename.
  bool Held() const { return held_; }
  ~SaveLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Temporary files of saves that never got to their rename (the process was killed): with
// the lock held no writer is busy with one, so they go before they pile up.
void removeLeftovers(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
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
  ::closedir(d);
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
    out.push_back(std::move(c));
  }
  return out;
}

std::unique_ptr<SessionJar> OpenSessionJar(std::string path, SessionClock now) {
  std::unique_ptr<SessionJar> jar(new SessionJar(std::move(path), std::move(now)));
  if (jar->path.empty()) return jar;
  auto content = readFile(jar->path);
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

void SessionJar::Store(const std::vector<http::Cookie>& received) {
  if (received.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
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
      cookies.insert_or_assign(std::move(key),
                               storedCookie{c.Name, c.Value, std::move(cookiePath), expiry});
    } else {
      cookies.erase(key);
    }
  }
  saveLocked();
}

std::vector<http::Cookie> SessionJar::For(std::string_view requestPath) {
  std::vector<http::Cookie> out;
  std::lock_guard<std::mutex> lock(mu);
  const http::SysTime t = now();
  for (auto it = cookies.begin(); it != cookies.end();) {
    const storedCookie& c = it->second;
    if (c.Expires && c.Expires->Time <= t) {
      it = cookies.erase(it);
      continue;
    }
    if (pathMatches(c.Path, requestPath)) {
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
  if (slash != std::string::npos && !makeDirs(path.substr(0, slash == 0 ? 1 : slash))) return;

  SaveLock lock(path + ".lock");
  if (lock.Held()) removeLeftovers(path);
  // A name of this save's own: a leftover at any other temporary path (a folder, a dangling
  // link, another writer's half-written file) neither stops this save nor gets into it.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return;
  bool written = writeAll(fd, content);
  if (::close(fd) != 0) written = false;
  // One step: readers see the old file or the new one, never a mix. A save that cannot be
  // completed leaves nothing behind.
  if (!written || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace vestrel::desktop
