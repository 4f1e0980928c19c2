// The page cache over a database file, and the file store built on it.
//
// A Pager reads whole pages from its file on demand and keeps the most
// recently used ones, up to a fixed number; writes go straight to the file
// and evict the pages they touch, and a length change drops every page no
// longer wholly inside the file. A read of kDirectReadLen bytes or more
// (a sequential scan of the log) goes to the file and leaves the cache as
// it was. The cache mutex is held only for lookups, inserts and evictions,
// never during file I/O. A Pager must not be used by two callers at once
// (its owner serialises calls); the mutex guards the cache against readers
// sharing it.
//
// Reads check their range against the file length as this Pager last saw or
// set it, and ask the file system again before failing and on every miss:
// a length query costs a system call, which would dominate reading the
// whole log through the cache.
#ifndef VELMO_CORE_STORAGE_PAGER_H_
#define VELMO_CORE_STORAGE_PAGER_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/storage/file.h"
#include "core/storage/store.h"

namespace velmo {

inline constexpr uint64_t kMinPageSize = 512;
inline constexpr uint64_t kFileStorePageSize = 16384;
// The bytes of pages a Pager keeps at most (at least one page).
inline constexpr uint64_t kPageCacheBytes = 4 << 20;
// Reads at least this long bypass the cache.
inline constexpr uint64_t kDirectReadLen = 64 << 10;

class Pager {
 public:
  // Takes the file over; page_size is the larger of requested and 512. The
  // cache keeps at most cache_bytes / page_size pages, and at least one.
  Pager(File file, uint64_t requested_page_size, uint64_t cache_bytes = kPageCacheBytes);
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  uint64_t page_size() const { return page_size_; }
  size_t cache_capacity() const { return capacity_; }

  Status read_at(uint64_t offset, std::span<uint8_t> buf);
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes);
  Status set_len(uint64_t new_len);
  // Drops every cached page and the length last seen.
  Status drop_cache();
  // The file's length as the file system reports it now.
  // The length last asked or set through this Pager, without asking; none
  // before the first query or after a write that may have landed in part.
  std::optional<uint64_t> len_hint() const {
    uint64_t hint = len_hint_.load(std::memory_order_relaxed);
    return hint == kUnknownLen ? std::nullopt : std::optional<uint64_t>(hint);
  }
  Result<uint64_t> len();
  // The length and the modification time as the file system reports them now.
  Result<FileStat> stat();
  Status sync() { return file_.sync(); }
  // The file under the cache (for asking the file system about it).
  const File& file() const { return file_; }
  File& file() { return file_; }

  // Inspection: the cached page numbers in ascending order, and one page's
  // bytes (none when not cached).
  Result<std::vector<uint64_t>> cached_pages() const;
  Result<std::optional<std::vector<uint8_t>>> cached_page(uint64_t n) const;

 private:
  // Pages are immutable once cached: a hit shares the page instead of
  // copying it under the lock, and eviction drops the cache's reference.
  using Page = std::shared_ptr<const uint8_t[]>;
  class CacheLock;

  static constexpr uint64_t kUnknownLen = std::numeric_limits<uint64_t>::max();

  // Most recently used first.
  using LruList = std::list<std::pair<uint64_t, Page>>;

  Result<CacheLock> lock_cache() const;
  Result<Page> load_page(uint64_t n);
  // With the lock held: the cached page n, now the most recently used, or null.
  Page lookup(uint64_t n);
  // With the lock held: stores page n as the most recently used, replacing
  // a copy another reader stored meanwhile; drops the least recently used
  // pages beyond the capacity.
  void store(uint64_t n, Page page);
  // With the lock held: drops every page for which drop(page number) holds.
  template <class Pred>
  void drop_pages_if(Pred drop);

  mutable std::mutex mu_;
  mutable bool poisoned_ = false;  // guarded by mu_
  LruList lru_;                                            // guarded by mu_
  std::unordered_map<uint64_t, LruList::iterator> cache_;  // guarded by mu_
  File file_;
  uint64_t page_size_;
  size_t capacity_;
  // The file length last asked or set through this Pager; kUnknownLen
  // before the first query.
  std::atomic<uint64_t> len_hint_{kUnknownLen};
};

std::unique_ptr<Pager> pager_new(File file, uint64_t requested_page_size);

// The database file seen through a Pager with 16384-byte pages.
//
// The writer lock is the file's exclusive advisory lock (flock), which
// every connection to the file takes for each write. The image is unchanged
// when the file still has the length and the modification time it had when
// this store last read or wrote it (another connection's append, or its cut
// back to the old length, changes the time) and, when the store knows the
// file's path, that path still names the open file (a compaction, in place
// or onto the file from another database, renames a new file over it).
class FileStore final : public Store {
 public:
  // `path`: the file's absolute path, for telling whether it still names
  // this file; empty: not checked. `read_only`: the file is open for
  // reading only, and every write is refused before it reaches the file.
  explicit FileStore(File file, std::string path = {}, bool read_only = false)
      : pager_(std::move(file), kFileStorePageSize), path_(std::move(path)), read_only_(read_only) {}

  Status read_at(uint64_t offset, std::span<uint8_t> buf) override {
    return pager_.read_at(offset, buf);
  }
  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) override {
    return pager_.write_at(offset, bytes);
  }
  // While this store holds the writer lock nobody else changes the file's
  // length, so the length it last read or wrote answers without a call.
  Result<uint64_t> len() override {
    if (locked_) {
      if (auto known = pager_.len_hint()) return *known;
    }
    return pager_.len();
  }
  Status sync() override { return pager_.sync(); }
  Status set_len(uint64_t new_len) override { return pager_.set_len(new_len); }

  bool read_only() const override { return read_only_; }
  bool shared() const override { return true; }
  Result<bool> lock_writer(std::chrono::milliseconds wait) override;
  void unlock_writer(bool adopt) override;
  void set_own_len(uint64_t len) override;
  Result<bool> unchanged() override;
  Status forget_reads() override { return pager_.drop_cache(); }

  Pager& pager() { return pager_; }

 private:
  static constexpr uint64_t kUnknownLen = std::numeric_limits<uint64_t>::max();

  Pager pager_;
  std::string path_;
  uint64_t own_len_ = kUnknownLen;  // the length last read or written here
  std::optional<int64_t> own_mtime_;  // the modification time then, in ns
  int64_t locked_mtime_ = 0;          // the modification time when the lock was taken
  bool locked_ = false;             // holds the writer lock
  bool read_only_ = false;
};

std::unique_ptr<FileStore> file_store_new(File file, std::string path = {}, bool read_only = false);

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_PAGER_H_
