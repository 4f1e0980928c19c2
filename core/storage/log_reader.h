// Sequential reading of the segment log in long windows. Each refill is one
// store read of at least kLogWindow bytes, which a FileStore serves straight
// from the file without filling its page cache; segments inside a window
// are then read without further store calls or allocations.
#ifndef VELMO_CORE_STORAGE_LOG_READER_H_
#define VELMO_CORE_STORAGE_LOG_READER_H_

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/storage/store.h"

namespace velmo {

inline constexpr uint64_t kLogWindow = 1 << 20;

class LogReader {
 public:
  // Reads `store`, whose length is `len`, from `start` forward.
  LogReader(Store& store, uint64_t len) : store_(store), len_(len) {}

  uint64_t len() const { return len_; }

  // The n bytes at offset, valid until the next call. The range lies within
  // the length; a read failure is the store's error.
  Result<std::span<const uint8_t>> view(uint64_t offset, uint64_t n);

 private:
  Store& store_;
  uint64_t len_;
  uint64_t start_ = 0;  // the window holds [start_, start_ + buf_.size())
  std::vector<uint8_t> buf_;
};

}  // namespace velmo

#endif  // VELMO_CORE_STORAGE_LOG_READER_H_
