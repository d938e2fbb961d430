#pragma once
// The disk side of the HTTP cache: one file per stored answer in one folder, bounded in
// total size with the least recently used answers going first.
//
// Each file is written under a temporary name of its own and renamed into place once it
// is whole, so a reader sees the old answer or the new one, never a mix. Every file
// carries its own lengths and checksums: a file that was cut short or damaged is noticed
// when it is opened, removed, and counts as absent. When the folder cannot be written
// (full disk, read-only folder, a file where the folder should be), the store turns
// itself off for the rest of the run; nothing that was already there is touched, and the
// callers simply go to the network.
//
// Safe to share between threads: the index has a lock of its own, files are opened,
// written and renamed outside it, and an open entry stays readable even when its file is
// replaced or evicted meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/base/result.h"
#include "platform/http/digest.h"
#include "platform/http/header_map.h"
#include "platform/http/http_date.h"

namespace vestrel::http {

// Everything about a stored answer except its body.
struct CacheEntryMeta {
  std::string Key;      // method and URL the answer was stored under
  std::string Session;  // answers marked private: digest of the credentials sent; else empty
  SysTime RequestTime{};
  SysTime ResponseTime{};
  int Status = 0;
  HeaderMap Header;
  // Each field the answer varies on, with the digest of the request's value then (nothing
  // when the request did not have the field).
  std::vector<std::pair<std::string, std::optional<std::string>>> Vary;

  bool operator==(const CacheEntryMeta& o) const;
};

struct CacheStoreOptions {
  std::string Dir;
  uint64_t MaxBytes = uint64_t{256} << 20;      // all files together
  uint64_t MaxEntryBytes = uint64_t{32} << 20;  // one body; a longer one is not kept
  std::function<void(std::string_view)> Log;    // one line per notable event; may be unset
};

class CacheStore : public std::enable_shared_from_this<CacheStore> {
 public:
  // Opens (and creates, 0700) the folder and indexes what is in it; leftovers of
  // interrupted writes are removed. Never fails: a folder that cannot be used gives a store
  // that is off.
  static std::shared_ptr<CacheStore> Open(CacheStoreOptions options);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  bool Enabled() const { return enabled_.load(std::memory_order_acquire); }

  // A stored answer, opened and checked whole.
  class Entry {
   public:
    ~Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    CacheEntryMeta Meta;
    uint64_t BodySize() const { return bodySize_; }
    // Hands the body to fn in pieces, stopping at fn's first error, which is returned.
    Result<void> ReadBody(const std::function<Result<void>(std::string_view)>& fn) const;

   private:
    friend class CacheStore;
    Entry() = default;
    Fd fd_;
    uint64_t bodyOffset_ = 0;
    uint64_t bodySize_ = 0;
    std::shared_ptr<const std::string> body_;  // small bodies are read (and checked) at once
  };

  // The answer stored under name, or null when there is none or it is damaged (a damaged
  // file is removed). Counts as a use for the eviction order.
  std::unique_ptr<Entry> Load(const std::string& name);

  // Writes one answer. The file becomes visible under its name only by Commit; a writer
  // destroyed before that leaves nothing behind.
  class Writer {
   public:
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // False when the answer will not be kept after all: past the size limit for one
    // answer, or the disk refused the write. The writer is then spent.
    bool Append(std::string_view chunk);
    uint64_t BodySize() const { return bodySize_; }
    // Puts the file in place of any answer under the same name. False when that failed.
    bool Commit();

   private:
    friend class CacheStore;
    Writer(std::shared_ptr<CacheStore> store, std::string name, std::string tempPath, Fd fd);
    void discard();
    std::shared_ptr<CacheStore> store_;
    std::string name_;
    std::string tempPath_;
    Fd fd_;
    uint64_t bodySize_ = 0;
    uint32_t bodyCRC_ = 0;
    uint32_t metaCRC_ = 0;
  };

  // Null when the store is off, the name is not one the store makes, or the disk refuses.
  std::unique_ptr<Writer> Create(const std::string& name, const CacheEntryMeta& meta);

  void Remove(const std::string& name);
  // Every entry whose name begins with prefix.
  void RemoveWithPrefix(const std::string& prefix);

  // What the index holds, for tests and the log.
  uint64_t TotalBytes() const;
  size_t Count() const;
  bool Contains(const std::string& name) const;

  // Whether name is one of the store's file names: 64 hex digits, optionally followed by
  // "-" and 32 more.
  static bool ValidName(std::string_view name);

 private:
  explicit CacheStore(CacheStoreOptions options);
  void scan();
  // Turns the store off for the rest of the run, once, saying why.
  void disable(std::string_view why, int err);
  void log(std::string_view line) const;
  bool commit(Writer& w);
  void removeLocked(const std::string& name);
  void touchLocked(const std::string& name, uint64_t size);
  void evictLocked(const std::string& keep);

  CacheStoreOptions options_;
  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> tempCounter_{0};

  struct Item {
    uint64_t size = 0;
    std::list<std::string>::iterator use;  // position in uses_
  };
  mutable std::mutex mu_;
  std::map<std::string, Item> index_;  // guarded by mu_
  std::list<std::string> uses_;        // least recently used first; guarded by mu_
  uint64_t total_ = 0;                 // guarded by mu_
};

}  // namespace vestrel::http
