/*
 * Implements the Pager's page cache and the FileStore's change checks built on it. read_at checks
 * the range against len_hint_, then either reads the file directly or walks the range page by
 * page. While walking, it takes the cache lock only around lookup and store, and load_page reads
 * the file unlocked. write_at and set_len change the file first, then update len_hint_ and evict
 * the pages they made stale. FileStore records the file's length and modification time in
 * set_own_len and unlock_writer, and unchanged compares them, and the path, with the file as it is
 * now.
 */
#include "core/storage/pager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

namespace velmo {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

DbError poisoned() { return IoError::other("pager mutex poisoned"); }
DbError past_end() { return IoError::unexpected_eof("read past end of store"); }

// The file's modification time when known; none (never equal to a time
// asked later) otherwise.
std::optional<int64_t> modified_ns_if_known(const File& file) {
  auto st = file.stat();
  return st ? std::optional<int64_t>(st->modified_ns) : std::nullopt;
}

}  // namespace

// Holds the cache mutex; marks the cache poisoned when the holder leaves by
// an exception, so that no later operation trusts a half-changed cache.
class Pager::CacheLock {
 public:
  // Counts the exceptions already in flight, so the destructor can tell one thrown while the lock
  // was held from one that was already unwinding.
  CacheLock(std::mutex& mu, bool& poisoned)
      : lock_(mu), poisoned_(&poisoned), exceptions_(std::uncaught_exceptions()) {}
  CacheLock(CacheLock&&) = default;
  ~CacheLock() {
    // A moved-from lock owns nothing, so only the last holder can mark the cache poisoned.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) *poisoned_ = true;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  bool* poisoned_;
  int exceptions_;
};

// With the defaults, 4 MiB / 16384 gives 256 pages; a cache_bytes smaller than one page gives 0,
// which is raised to 1.
Pager::Pager(File file, uint64_t requested_page_size, uint64_t cache_bytes)
    : file_(std::move(file)),
      page_size_(std::max(requested_page_size, kMinPageSize)),
      capacity_(static_cast<size_t>(std::max<uint64_t>(1, cache_bytes / page_size_))) {}

std::unique_ptr<Pager> pager_new(File file, uint64_t requested_page_size) {
  return std::make_unique<Pager>(std::move(file), requested_page_size);
}

std::unique_ptr<FileStore> file_store_new(File file, std::string path, bool read_only) {
  return std::make_unique<FileStore>(std::move(file), std::move(path), read_only);
}

Result<bool> FileStore::lock_writer(std::chrono::milliseconds wait) {
  auto taken = pager_.file().lock_exclusive(wait);
  // A failure, or a lock not taken within the wait, is returned without a stat.
  if (!taken || !*taken) return taken;
  // The length and the time as they are now, under the lock: from here on
  // only this store changes them.
  auto now = pager_.stat();
  if (!now) {
    // A failed stat releases the lock again, so an error never leaves it held.
    pager_.file().unlock();
    return Err(now.error());
  }
  locked_mtime_ = now->modified_ns;
  locked_ = true;
  return true;
}

void FileStore::set_own_len(uint64_t len) {
  own_len_ = len;
  own_mtime_ = modified_ns_if_known(pager_.file());
}

// Adopting takes the file's current length and time as this store's own, so a later unchanged
// agrees with them. len runs while locked_ is still set, so it may answer from the hint.
void FileStore::unlock_writer(bool adopt) {
  if (adopt) {
    auto n = len();
    own_len_ = n ? *n : kUnknownLen;  // unknown: the next write is refused
    own_mtime_ = modified_ns_if_known(pager_.file());
  }
  locked_ = false;
  pager_.file().unlock();
}

Result<bool> FileStore::unchanged() {
  // Under the lock, the length and the time as the lock found them; else
  // as they are now.
  FileStat now{0, locked_mtime_};
  if (locked_) {
    auto n = len();
    if (!n) return Err(n.error());
    now.size = *n;
  } else {
    auto st = pager_.stat();
    if (!st) return Err(st.error());
    now = *st;
  }
  // A modification time that was unknown when recorded always counts as a change.
  if (now.size != own_len_) return false;
  if (!own_mtime_ || now.modified_ns != *own_mtime_) return false;
  if (path_.empty()) return true;
  return pager_.file().is_named_by(path_);
}

Result<Pager::CacheLock> Pager::lock_cache() const {
  // poisoned_ is read only with mu_ held; the returned lock moves to the caller and keeps the
  // mutex held.
  CacheLock lock(mu_, poisoned_);
  if (poisoned_) return Err(poisoned());
  return lock;
}

Pager::Page Pager::lookup(uint64_t n) {
  auto it = cache_.find(n);
  if (it == cache_.end()) return nullptr;
  // splice moves the node to the front without invalidating the iterators kept in cache_.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void Pager::store(uint64_t n, Page page) {
  // Two readers that both missed may store the same page; the later one replaces the earlier.
  if (auto it = cache_.find(n); it != cache_.end()) {
    it->second->second = std::move(page);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(n, std::move(page));
  cache_.emplace(n, lru_.begin());
  // Example with capacity 256: the 257th distinct page drops the least recently used one.
  while (cache_.size() > capacity_) {
    cache_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

template <class Pred>
void Pager::drop_pages_if(Pred drop) {
  for (auto it = lru_.begin(); it != lru_.end();) {
    if (drop(it->first)) {
      cache_.erase(it->first);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<uint64_t> Pager::len() {
  auto st = stat();
  if (!st) return Err(st.error());
  return st->size;
}

Result<FileStat> Pager::stat() {
  auto st = file_.stat();
  // Every successful stat refreshes the hint that read_at relies on.
  if (st) len_hint_.store(st->size, std::memory_order_relaxed);
  return st;
}

// Reads page n from the file: the file's bytes, zeros past its end.
Result<Pager::Page> Pager::load_page(uint64_t n) {
  auto file_len = len();
  if (!file_len) return Err(file_len.error());
  uint64_t start = n * page_size_;  // n = p / page_size_, so no overflow
  if (start >= *file_len) return Err(past_end());
  // Only the part past the end of the file needs zeroing; the read fills the rest.
  auto page = std::make_shared_for_overwrite<uint8_t[]>(page_size_);
  // Example with 16384-byte pages, a 20000-byte file and n = 1: start 16384, want 3616, and the
  // last 12768 bytes are zeroed.
  uint64_t want = std::min(page_size_, *file_len - start);
  std::memset(page.get() + want, 0, page_size_ - want);
  if (auto ok = file_.read_exact_at(start, {page.get(), want}); !ok) return Err(ok.error());
  return page;
}

Status Pager::read_at(uint64_t offset, std::span<uint8_t> buf) {
  if (buf.size() > kMaxU64 - offset) return Err(IoError::invalid_input("overflow"));
  uint64_t end = offset + buf.size();
  uint64_t hint = len_hint_.load(std::memory_order_relaxed);
  // A read that ends within the hint trusts it without a system call.
  if (hint == kUnknownLen || end > hint) {
    auto file_len = len();
    if (!file_len) return Err(file_len.error());
    if (end > *file_len) return Err(past_end());
  }

  if (buf.size() >= kDirectReadLen) {
    if (auto ok = file_.read_exact_at(offset, buf); !ok) {
      // The file may have shrunk since its length was last asked.
      auto file_len = len();
      if (file_len && end > *file_len) return Err(past_end());
      return ok;
    }
    return {};
  }

  size_t done = 0;
  while (done < buf.size()) {
    uint64_t p = offset + done;
    uint64_t n = p / page_size_;
    uint64_t in_page = p % page_size_;
    // Example with 16384-byte pages, offset 16000 and a 1000-byte buffer: page 0 gives 384 bytes
    // from 16000, then page 1 gives 616 from 0.
    size_t take = static_cast<size_t>(std::min<uint64_t>(page_size_ - in_page, buf.size() - done));
    Page page;
    {
      auto lock = lock_cache();
      if (!lock) return Err(lock.error());
      page = lookup(n);
    }
    if (!page) {
      auto loaded = load_page(n);
      if (!loaded) return Err(loaded.error());
      page = std::move(*loaded);
      auto lock = lock_cache();
      if (!lock) return Err(lock.error());
      store(n, page);
    }
    std::memcpy(buf.data() + done, page.get() + in_page, take);
    done += take;
  }
  return {};
}

Status Pager::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (auto ok = file_.write_all_at(offset, bytes); !ok) {
    len_hint_.store(kUnknownLen, std::memory_order_relaxed);  // part may have landed
    return ok;
  }
  // An empty write changes no length and no cached page.
  if (bytes.empty()) return {};
  uint64_t hint = len_hint_.load(std::memory_order_relaxed);
  // The hint only grows: a write inside the file leaves its length, and one past the end extends
  // it.
  if (hint != kUnknownLen) len_hint_.store(std::max(hint, offset + bytes.size()), std::memory_order_relaxed);
  auto lock = lock_cache();
  if (!lock) return Err(lock.error());
  // Clamped so that a range reaching past the largest offset does not wrap.
  uint64_t last_byte = bytes.size() - 1 > kMaxU64 - offset ? kMaxU64 : offset + bytes.size() - 1;
  uint64_t first = offset / page_size_;
  uint64_t last = last_byte / page_size_;
  // When the range spans more pages than are cached, one pass over the cache costs less than
  // probing every page number.
  if (last - first >= cache_.size()) {
    drop_pages_if([&](uint64_t n) { return n >= first && n <= last; });
  } else {
    for (uint64_t n = first; n <= last; ++n) {
      if (auto it = cache_.find(n); it != cache_.end()) {
        lru_.erase(it->second);
        cache_.erase(it);
      }
    }
  }
  return {};
}

Status Pager::set_len(uint64_t new_len) {
  if (auto ok = file_.set_size(new_len); !ok) return ok;
  len_hint_.store(new_len, std::memory_order_relaxed);
  auto lock = lock_cache();
  if (!lock) return Err(lock.error());
  // retain_pages_below: keep a page only when it lies wholly inside the file.
  drop_pages_if([&](uint64_t n) {
    // A page whose start would overflow is dropped. Example with new_len 20000: page 0 ends at
    // 16384 and is kept, while page 1 ends at 32768 and is dropped.
    if (n > kMaxU64 / page_size_) return true;
    uint64_t start = n * page_size_;
    if (start > kMaxU64 - page_size_) return true;
    return start >= new_len || start + page_size_ > new_len;
  });
  return {};
}

Status Pager::drop_cache() {
  // The hint is forgotten before the lock is taken, so it is forgotten even when the cache is
  // poisoned.
  len_hint_.store(kUnknownLen, std::memory_order_relaxed);
  auto lock = lock_cache();
  if (!lock) return Err(lock.error());
  drop_pages_if([](uint64_t) { return true; });
  return {};
}

Result<std::vector<uint64_t>> Pager::cached_pages() const {
  std::vector<uint64_t> out;
  {
    auto lock = lock_cache();
    if (!lock) return Err(lock.error());
    out.reserve(cache_.size());
    for (const auto& e : cache_) out.push_back(e.first);
  }
  // cache_ is unordered, so the numbers are sorted outside the lock.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::optional<std::vector<uint8_t>>> Pager::cached_page(uint64_t n) const {
  Page page;
  {
    auto lock = lock_cache();
    if (!lock) return Err(lock.error());
    auto it = cache_.find(n);
    if (it == cache_.end()) return std::optional<std::vector<uint8_t>>();
    // Only the shared pointer is copied under the lock; the bytes are copied after it is released,
    // and the page stays alive because it is immutable once cached.
    page = it->second->second;
  }
  return std::optional<std::vector<uint8_t>>(std::in_place, page.get(), page.get() + page_size_);
}

}  // namespace velmo
