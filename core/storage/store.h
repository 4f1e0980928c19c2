// The byte-store interface every storage and engine routine is written over.
// Implementations: VecStore (one growable vector) and FileStore (a file seen
// through the page cache).
#ifndef VELMO_CORE_STORAGE_STORE_H_
#define VELMO_CORE_STORAGE_STORE_H_

#include <chrono>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace velmo {

class Store {
 public:
  virtual ~Store() = default;
  // Fills the whole buffer with the image's bytes starting at offset, or fails.
  virtual Status read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes the bytes at offset; bytes beyond the end lengthen the image.
  virtual Status write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  virtual Result<uint64_t> len() = 0;
  // Makes everything written so far durable.
  virtual Status sync() = 0;
  virtual Status set_len(uint64_t new_len) = 0;

  // ---- One writer at a time ----
  // A store that other connections may share (a database file) lets one of
  // them write at a time and tells whether another one wrote since this
  // store last read or wrote the image. A store nobody else sees has nothing
  // to guard; the defaults say so. WriterLock (storage/writer_lock.h) is the
  // way in.

  // Whether other connections may open the store too.
  virtual bool shared() const { return false; }
  // Takes the writer lock, waiting at most `wait`; false when another
  // writer kept it that long.
  virtual Result<bool> lock_writer(std::chrono::milliseconds wait) {
    (void)wait;
    return true;
  }
  // Releases the writer lock. `adopt`: the holder found the image unchanged
  // and wrote it, so its length now is this store's own.
  virtual void unlock_writer(bool adopt) { (void)adopt; }
  // Whether the store takes no writes at all (a database file the process
  // may only read); a WriterLock for writing is then refused.
  virtual bool read_only() const { return false; }
  // Records len as the image's length as this store last read it.
  virtual void set_own_len(uint64_t len) { (void)len; }
  // Whether the image is still the one this store last read or wrote: the
  // same file under its path, at the length it left.
  virtual Result<bool> unchanged() { return true; }
  // Drops whatever the store keeps of bytes it read, so that later reads see
  // what other connections wrote since.
  virtual Status forget_reads() { return {}; }
};

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_STORE_H_
