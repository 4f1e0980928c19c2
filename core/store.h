// The byte-store interface every storage and engine routine is written over.
// Implementations: VecStore (one growable vector) and FileStore (a file seen
// through the page cache).
#ifndef VELMO_CORE_STORE_H_
#define VELMO_CORE_STORE_H_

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
};

}  // namespace velmo

#endif  // VELMO_CORE_STORE_H_
