/*
 * Keeps HTTP answers on disk, one checksummed file per entry, with an in-memory index of sizes and
 * order of use. Open scans the folder to rebuild that index. A new entry goes from Create through
 * Append to Commit, and is built in a temporary file that takes its real name only at the end;
 * Load checks a file against its lengths and checksums before handing out an Entry, whose body
 * ReadBody delivers in pieces. The index, the use list and the running total change together under
 * mu_, and the methods ending in Locked expect the caller to hold it. A failed write turns the
 * store off instead of failing the request again and again.
 */
#include "platform/http/cache_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "platform/base/file.h"

namespace vestrel::http {
namespace {

// File layout: magic, meta length (u32), meta text, body, then the footer: body length
// (u64), body CRC-32 (u32), meta CRC-32 (u32), end magic. Numbers are little-endian.
constexpr std::string_view kMagic = "VSTRLC1\n";
constexpr std::string_view kEndMagic = "VSTRLEND";
// Magic and meta length, 12 bytes, so the meta text starts at offset 12 and the body at 12 plus
// the meta length.
constexpr size_t kHeadSize = 8 + 4;
// 24 bytes. Load reads the fields at fixed offsets: body length at 0, body CRC at 8, meta CRC at
// 12, end magic at 16. Changing the order here means changing Commit and Load together.
constexpr size_t kFootSize = 8 + 4 + 4 + 8;
// Create refuses longer meta, so Load can reject a larger length before it allocates memory for
// it.
constexpr uint32_t kMaxMetaBytes = 1u << 20;
// Bodies up to this size are read whole when opened; larger ones are checked in a pass
// of their own and read again as they are served.
constexpr uint64_t kReadWholeBytes = 1u << 20;
constexpr size_t kPiece = 64 * 1024;
// The leading dot keeps these names from passing ValidName, so an unfinished file is not taken for
// an entry.
constexpr std::string_view kTempPrefix = ".tmp-";

// Lowest byte first, whatever the machine's own order: 0x01020304 is written as 04 03 02 01.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads what putU32 and putU64 wrote, from the highest byte down. The cast to unsigned char keeps
// bytes of 0x80 and above from being sign-extended over the rest of the value.
uint64_t getLE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Continues a CRC-32: start with 0 and pass each result back in, and the pieces give the same
// value as the joined data. Empty data leaves the value unchanged.
uint32_t crc(uint32_t running, std::string_view data) {
  // zlib takes lengths as uInt; feed it in pieces that fit.
  uLong c = running;
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(n));
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

// Lower case only. An empty string passes, so callers that need a value test for that themselves.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

int64_t toNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SysTime fromNanos(int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

// The meta as lines of text; nothing when a value could break a line.
std::optional<std::string> encodeMeta(const CacheEntryMeta& m) {
  if (hasLineBreak(m.Key) || hasLineBreak(m.Session)) return std::nullopt;
  std::string out;
  out += "key " + m.Key + "\n";
  out += "session " + m.Session + "\n";
  out += fmt::format("times {} {}\n", toNanos(m.RequestTime), toNanos(m.ResponseTime));
  out += fmt::format("status {}\n", m.Status);
  for (const auto& [name, value] : m.Vary) {
    // decodeMeta ends the name at the first space, so a name holding one would be read back
    // wrongly.
    if (name.empty() || hasLineBreak(name) || name.find(' ') != std::string::npos)
      return std::nullopt;
    // Values must be hex so that "-" is free to mean that the request lacked the field.
    if (value && (value->empty() || !isHex(*value))) return std::nullopt;
    out += "vary " + name + " " + (value ? *value : "-") + "\n";
  }
  for (const auto& field : m.Header) {
    for (const auto& v : field.values) out += "header " + field.name + ": " + v + "\n";
  }
  return out;
}

// The whole string must be one number: "12x" fails because parsing stops before the end, and a
// value beyond 64 bits fails through ec.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Strict reverse of encodeMeta: an unknown line, a missing final newline or a malformed value
// rejects the whole meta. The four single lines may come in any order but only once, since a
// repeat falls through to the last branch. Only vary and header lines may repeat.
std::optional<CacheEntryMeta> decodeMeta(std::string_view text) {
  CacheEntryMeta m;
  bool key = false, session = false, times = false, status = false;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    std::string_view what = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    if (what == "key" && !key) {
      m.Key = rest;
      key = true;
    } else if (what == "session" && !session) {
      if (!isHex(rest)) return std::nullopt;
      m.Session = rest;
      session = true;
    } else if (what == "times" && !times) {
      size_t gap = rest.find(' ');
      int64_t a = 0, b = 0;
      if (gap == std::string_view::npos || !parseInt(rest.substr(0, gap), a) ||
          !parseInt(rest.substr(gap + 1), b))
        return std::nullopt;
      m.RequestTime = fromNanos(a);
      m.ResponseTime = fromNanos(b);
      times = true;
    } else if (what == "status" && !status) {
      int64_t s = 0;
      if (!parseInt(rest, s) || s < 100 || s > 999) return std::nullopt;
      m.Status = static_cast<int>(s);
      status = true;
    } else if (what == "vary") {
      size_t gap = rest.find(' ');
      if (gap == std::string_view::npos || gap == 0) return std::nullopt;
      std::string_view value = rest.substr(gap + 1);
      if (value == "-") {
        m.Vary.emplace_back(std::string(rest.substr(0, gap)), std::nullopt);
      } else {
        if (value.empty() || !isHex(value)) return std::nullopt;
        m.Vary.emplace_back(std::string(rest.substr(0, gap)), std::string(value));
      }
    } else if (what == "header") {
      // The first ": " ends the name, so the value may contain the same pair: "Link: a: b" gives
      // the value "a: b".
      size_t colon = rest.find(": ");
      if (colon == std::string_view::npos) return std::nullopt;
      if (!m.Header.Add(rest.substr(0, colon), rest.substr(colon + 2))) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!key || !session || !times || !status) return std::nullopt;
  return m;
}

// Reads exactly n bytes or fails. pread may return fewer than asked, so it loops; reaching the end
// of the file early counts as failure. The descriptor's own position is not moved.
bool readAt(int fd, char* dst, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Decides whether a temporary file's writer has ended. Signal 0 only probes for the process, and
// only ESRCH means it is gone: EPERM means it exists under another user, so its file stays. Text
// that is no positive number counts as gone.
bool processGone(std::string_view pidText) {
  int64_t pid = 0;
  if (!parseInt(pidText, pid) || pid <= 0) return true;
  if (pid == ::getpid()) return true;  // a run before ours had the same number
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

// Header is compared through copied name and value lists, so the order of fields and of their
// values matters.
bool CacheEntryMeta::operator==(const CacheEntryMeta& o) const {
  auto fields = [](const HeaderMap& h) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& f : h) out.emplace_back(f.name, f.values);
    return out;
  };
  return std::tie(Key, Session, RequestTime, ResponseTime, Status, Vary) ==
             std::tie(o.Key, o.Session, o.RequestTime, o.ResponseTime, o.Status, o.Vary) &&
         fields(Header) == fields(o.Header);
}

// Accepts 64 hex digits, or 64, a dash and 32 more (97 characters). Neither form can hold a slash
// or a dot, so a name joined to the folder path stays inside the folder.
bool CacheStore::ValidName(std::string_view name) {
  if (name.size() == 64) return isHex(name);
  if (name.size() == 64 + 1 + 32)
    return isHex(name.substr(0, 64)) && name[64] == '-' && isHex(name.substr(65));
  return false;
}

CacheStore::CacheStore(CacheStoreOptions options) : options_(std::move(options)) {}

CacheStore::~CacheStore() = default;

// Returns a store even when the folder cannot be used; callers then get null from Load and Create.
// It has to live in a shared_ptr because Create passes shared_from_this to each Writer.
std::shared_ptr<CacheStore> CacheStore::Open(CacheStoreOptions options) {
  std::shared_ptr<CacheStore> store(new CacheStore(std::move(options)));
  store->scan();
  return store;
}

void CacheStore::log(std::string_view line) const {
  if (options_.Log) options_.Log(line);
}

void CacheStore::disable(std::string_view why, int err) {
  // The exchange lets only the first failure log, even when several threads fail at once.
  if (enabled_.exchange(false)) {
    log(fmt::format("cache: off for this run: {} in {}: {}", why, options_.Dir,
                    std::strerror(err)));
  }
}

// Enabling comes last, so each early return leaves the cache off and the index empty.
void CacheStore::scan() {
  if (options_.Dir.empty()) return;
  // Each folder 0700: the cache may hold private answers.
  if (std::error_code ec = makeDirs(options_.Dir, 0700)) {
    log(fmt::format("cache: off for this run: cannot make {}: {}", options_.Dir, ec.message()));
    return;
  }
  if (::access(options_.Dir.c_str(), W_OK | X_OK) != 0) {
    log(fmt::format("cache: off for this run: {} is not writable: {}", options_.Dir,
                    std::strerror(errno)));
    return;
  }
  DirPtr d(::opendir(options_.Dir.c_str()));
  if (!d) {
    log(fmt::format("cache: off for this run: cannot list {}: {}", options_.Dir,
                    std::strerror(errno)));
    return;
  }
  struct Found {
    std::string name;
    uint64_t size;
    struct timespec mtime;
  };
  std::vector<Found> found;
  const int dfd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name.starts_with(kTempPrefix)) {
      // ".tmp-PID-N": left behind by a run that ended while writing.
      std::string_view rest = name.substr(kTempPrefix.size());
      // For ".tmp-1234-7" this tests process 1234. A file whose writer still runs is left alone.
      if (processGone(rest.substr(0, rest.find('-')))) (void)::unlinkat(dfd, e->d_name, 0);
      continue;
    }
    // Files that do not look like entries are neither counted nor deleted.
    if (!ValidName(name)) continue;
    struct stat st {};
    // Symbolic links are not followed, so they fail the regular-file test and are skipped.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({std::string(name), static_cast<uint64_t>(st.st_size), st.st_mtim});
  }
  d.reset();
  // Oldest first, because touchLocked appends and eviction takes from the front. The name settles
  // equal times, which keeps the order definite.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) <
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
  });
  {
    std::lock_guard lock(mu_);
    for (const auto& f : found) touchLocked(f.name, f.size);
    // Brings the folder under MaxBytes before use, for instance when the limit is lower than in
    // the last run.
    evictLocked("");
  }
  enabled_.store(true, std::memory_order_release);
}

// Makes name the most recently used entry and records its size. The old size is taken off first,
// so replacing 100 bytes with 150 raises total_ by 50.
void CacheStore::touchLocked(const std::string& name, uint64_t size) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    total_ -= it->second.size;
    uses_.erase(it->second.use);
    index_.erase(it);
  }
  uses_.push_back(name);
  // The item keeps its place in the use list, so it can be unlinked later without a search. List
  // iterators stay valid while other nodes come and go.
  index_.emplace(name, Item{size, std::prev(uses_.end())});
  total_ += size;
}

// The file is unlinked even when the index does not know the name. An Entry that already has the
// file open can go on reading it.
void CacheStore::removeLocked(const std::string& name) {
  (void)::unlink((options_.Dir + "/" + name).c_str());
  auto it = index_.find(name);
  if (it == index_.end()) return;
  total_ -= it->second.size;
  uses_.erase(it->second.use);
  index_.erase(it);
}

// Drops the least recently used entries until the total fits. With a limit of 100 and sizes 50, 40
// and 30, oldest first, removing the 50 leaves 70 and the loop ends. The entry named keep is
// passed over, and stays even if it alone exceeds the limit.
void CacheStore::evictLocked(const std::string& keep) {
  while (total_ > options_.MaxBytes && !uses_.empty()) {
    // A copy, since removeLocked erases the list node that holds the name.
    std::string victim = uses_.front();
    if (victim == keep) {
      if (uses_.size() == 1) break;
      // Splicing moves the node itself, so the iterator stored in index_ stays valid.
      uses_.splice(uses_.end(), uses_, uses_.begin());
      continue;
    }
    removeLocked(victim);
  }
}

void CacheStore::Remove(const std::string& name) {
  if (!ValidName(name)) return;
  std::lock_guard lock(mu_);
  removeLocked(name);
}

void CacheStore::RemoveWithPrefix(const std::string& prefix) {
  std::lock_guard lock(mu_);
  // Names are collected first because removeLocked erases from the index this loop is walking. The
  // index is sorted, so names sharing a prefix lie next to each other.
  std::vector<std::string> doomed;
  for (auto it = index_.lower_bound(prefix); it != index_.end() && it->first.starts_with(prefix);
       ++it)
    doomed.push_back(it->first);
  for (const auto& name : doomed) removeLocked(name);
}

uint64_t CacheStore::TotalBytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

size_t CacheStore::Count() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

bool CacheStore::Contains(const std::string& name) const {
  std::lock_guard lock(mu_);
  return index_.count(name) != 0;
}

Result<void> CacheStore::Entry::ReadBody(
    const std::function<Result<void>(std::string_view)>& fn) const {
  // Small bodies were kept in memory by Load; larger ones are read from the descriptor it left
  // open. Either way fn gets at most 64 KiB at a time, its first error ends the reading, and an
  // empty body makes no call.
  if (body_) {
    std::string_view rest = *body_;
    while (!rest.empty()) {
      const size_t n = std::min(rest.size(), kPiece);
      if (auto r = fn(rest.substr(0, n)); !r) return r;
      rest.remove_prefix(n);
    }
    return {};
  }
  std::string buf(kPiece, '\0');
  uint64_t left = bodySize_;
  uint64_t at = bodyOffset_;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
    if (!readAt(fd_.get(), buf.data(), n, at)) return Fail(Error("read stored body", lastError()));
    if (auto r = fn(std::string_view(buf.data(), n)); !r) return r;
    left -= n;
    at += n;
  }
  return {};
}

std::unique_ptr<CacheStore::Entry> CacheStore::Load(const std::string& name) {
  if (!Enabled() || !ValidName(name)) return nullptr;
  const std::string path = options_.Dir + "/" + name;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO,
  // which the file type check below then rejects.
  Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!owned) {
    // The file was removed behind the index's back, so its size must leave the total too. Other
    // open errors leave the index as it is.
    if (errno == ENOENT) {
      std::lock_guard lock(mu_);
      auto it = index_.find(name);
      if (it != index_.end()) {
        total_ -= it->second.size;
        uses_.erase(it->second.use);
        index_.erase(it);
      }
    }
    return nullptr;
  }
  std::unique_ptr<Entry> entry(new Entry());
  const int fd = owned.get();
  entry->fd_ = std::move(owned);
  struct stat st {};
  auto broken = [&](std::string_view why) -> std::unique_ptr<Entry> {
    log(fmt::format("cache: dropped a damaged entry ({})", why));
    // Commit renames under the same lock, so no new file can take the name between the check and
    // the removal. The entry still holds the damaged file open, so its inode number cannot have
    // been reused.
    std::lock_guard lock(mu_);
    // Only when the name still holds the damaged file, not a new one renamed over it.
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
      removeLocked(name);
    return nullptr;
  };
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return broken("not a file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Also keeps size - kFootSize below from wrapping around.
  if (size < kHeadSize + kFootSize) return broken("too short");
  char head[kHeadSize];
  char foot[kFootSize];
  if (!readAt(fd, head, kHeadSize, 0) || !readAt(fd, foot, kFootSize, size - kFootSize))
    return broken("unreadable");
  if (std::string_view(head, 8) != kMagic || std::string_view(foot + 16, 8) != kEndMagic)
    return broken("no magic");
  const uint64_t metaLen = getLE(head + 8, 4);
  const uint64_t bodyLen = getLE(foot, 8);
  // The parts must fill the file exactly: 200 bytes of meta and 1000 of body need a size of 1236.
  // A cut or extended file fails here.
  if (metaLen > kMaxMetaBytes || metaLen + bodyLen + kHeadSize + kFootSize != size)
    return broken("lengths");
  std::string metaText(metaLen, '\0');
  if (!readAt(fd, metaText.data(), metaLen, kHeadSize)) return broken("unreadable");
  if (crc(0, metaText) != getLE(foot + 12, 4)) return broken("meta checksum");
  auto meta = decodeMeta(metaText);
  if (!meta) return broken("meta");
  const uint32_t bodyCRC = static_cast<uint32_t>(getLE(foot + 8, 4));
  entry->bodyOffset_ = kHeadSize + metaLen;
  entry->bodySize_ = bodyLen;
  if (bodyLen <= kReadWholeBytes) {
    std::string body(bodyLen, '\0');
    if (!readAt(fd, body.data(), bodyLen, entry->bodyOffset_)) return broken("unreadable");
    if (crc(0, body) != bodyCRC) return broken("body checksum");
    entry->body_ = std::make_shared<const std::string>(std::move(body));
  } else {
    // The whole body passes through one buffer, so a damaged large entry is found before any of it
    // is served, without holding it in memory.
    uint32_t running = 0;
    std::string buf(kPiece, '\0');
    for (uint64_t at = 0; at < bodyLen;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(bodyLen - at, kPiece));
      if (!readAt(fd, buf.data(), n, entry->bodyOffset_ + at)) return broken("unreadable");
      running = crc(running, std::string_view(buf.data(), n));
      at += n;
    }
    if (running != bodyCRC) return broken("body checksum");
  }
  entry->Meta = std::move(*meta);
  // The file's time keeps the order of use for the next run.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  // The body is in memory, so the descriptor is given back early; larger entries keep theirs for
  // ReadBody.
  if (entry->body_) {
    entry->fd_.reset();
  }
  std::lock_guard lock(mu_);
  touchLocked(name, size);
  return entry;
}

std::unique_ptr<CacheStore::Writer> CacheStore::Create(const std::string& name,
                                                       const CacheEntryMeta& meta) {
  if (!Enabled() || !ValidName(name)) return nullptr;
  auto text = encodeMeta(meta);
  if (!text || text->size() > kMaxMetaBytes) return nullptr;
  // Process id and counter keep the names of concurrent writers apart, and scan reads the id back
  // to find leftovers. Only uniqueness matters, so relaxed order is enough.
  const std::string temp = fmt::format("{}/{}{}-{}", options_.Dir, kTempPrefix, ::getpid(),
                                       tempCounter_.fetch_add(1, std::memory_order_relaxed));
  Fd owned(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!owned) {
    // A name already taken costs only this one entry; other errors are expected to recur, so they
    // turn the store off.
    if (errno != EEXIST) disable("cannot create a file", errno);
    return nullptr;
  }
  const int fd = owned.get();
  // The writer owns the file before the first write, so a failure below cleans up by itself.
  std::unique_ptr<Writer> w(new Writer(shared_from_this(), name, temp, std::move(owned)));
  std::string head(kMagic);
  putU32(head, static_cast<uint32_t>(text->size()));
  head += *text;
  if (std::error_code ec = writeAll(fd, head)) {
    disable("cannot write", ec.value());
    return nullptr;  // the writer's destructor removes the file
  }
  // The footer is written last, so the checksum waits in the writer until Commit.
  w->metaCRC_ = crc(0, *text);
  return w;
}

CacheStore::Writer::Writer(std::shared_ptr<CacheStore> store, std::string name,
                           std::string tempPath, Fd fd)
    : store_(std::move(store)),
      name_(std::move(name)),
      tempPath_(std::move(tempPath)),
      fd_(std::move(fd)) {}

// A writer dropped before Commit takes its temporary file with it.
CacheStore::Writer::~Writer() {
  discard();
}

void CacheStore::Writer::discard() {
  // An empty fd_ marks a writer that is finished; Append and Commit return false on it.
  if (!fd_) return;
  fd_.reset();
  (void)::unlink(tempPath_.c_str());
}

// After a false return the entry is given up and its file deleted, so the caller can stop
// appending. The limit counts body bytes only, and a body of exactly MaxEntryBytes is accepted.
bool CacheStore::Writer::Append(std::string_view chunk) {
  if (!fd_) return false;
  if (!store_->Enabled() || bodySize_ + chunk.size() > store_->options_.MaxEntryBytes) {
    discard();
    return false;
  }
  if (std::error_code ec = writeAll(fd_.get(), chunk)) {
    store_->disable("cannot write", ec.value());
    discard();
    return false;
  }
  bodySize_ += chunk.size();
  bodyCRC_ = crc(bodyCRC_, chunk);
  return true;
}

// Nothing is visible under the real name until the footer is written and the file closed without
// error; the rename comes last.
bool CacheStore::Writer::Commit() {
  if (!fd_) return false;
  std::string foot;
  putU64(foot, bodySize_);
  putU32(foot, bodyCRC_);
  putU32(foot, metaCRC_);
  foot += kEndMagic;
  if (std::error_code ec = writeAll(fd_.get(), foot)) {
    store_->disable("cannot write", ec.value());
    discard();
    return false;
  }
  struct stat st {};
  // Taken while the descriptor is open. This size includes head, meta and footer, as the sizes
  // from scan do.
  const bool sized = ::fstat(fd_.get(), &st) == 0;
  const int closed = fd_.Close();
  // Closing can report a delayed write error; its errno is saved before later calls overwrite it.
  const int closeErr = errno;
  if (closed != 0 || !sized) {
    store_->disable("cannot write", closed != 0 ? closeErr : EIO);
    (void)::unlink(tempPath_.c_str());
    return false;
  }
  int renameErr = 0;
  {
    // Renamed under the index lock, so the index and the folder change together.
    std::lock_guard lock(store_->mu_);
    // Checked again because another thread may have turned the store off since the last Append.
    if (store_->Enabled()) {
      // Renaming replaces an older entry of this name in one step; readers that have the old file
      // open keep it.
      if (::rename(tempPath_.c_str(), (store_->options_.Dir + "/" + name_).c_str()) == 0) {
        store_->touchLocked(name_, static_cast<uint64_t>(st.st_size));
        // Passing the new name keeps the entry from being evicted by its own arrival.
        store_->evictLocked(name_);
        return true;
      }
      renameErr = errno;
    }
  }
  (void)::unlink(tempPath_.c_str());
  // Zero means the rename was not tried because the store was already off.
  if (renameErr != 0) store_->disable("cannot rename", renameErr);
  return false;
}

}  // namespace vestrel::http
