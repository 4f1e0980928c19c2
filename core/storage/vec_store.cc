/*
 * Backs the in-memory store with plain vector operations: the two free functions do the bounds
 * work on any vector, and VecStore forwards its reads and writes to them over its own vector.
 */
#include "core/storage/vec_store.h"

#include <cstring>
#include <limits>

namespace velmo {

namespace {
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
}  // namespace

Status vec_store_write_at(std::vector<uint8_t>& vec, uint64_t offset,
                          std::span<const uint8_t> bytes) {
  // Tested before any change, and in a form that cannot wrap, so a failing write leaves the vector
  // exactly as it was.
  if (bytes.size() > kMaxU64 - offset) return Err(IoError::invalid_input("overflow"));
  uint64_t end = offset + bytes.size();
  if (offset >= vec.size()) {
    // Past the end (an append, the common case): fill any gap, then copy the
    // bytes in without zeroing their place first.
    vec.resize(static_cast<size_t>(offset));
    vec.insert(vec.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (end > vec.size()) vec.resize(static_cast<size_t>(end));
  if (!bytes.empty()) std::memcpy(vec.data() + offset, bytes.data(), bytes.size());
  return {};
}

Status vec_store_read_at(const std::vector<uint8_t>& vec, uint64_t offset,
                         std::span<uint8_t> buf) {
  // An end that would pass 2^64 - 1 is clamped to the maximum, which no vector reaches, so that
  // range fails as a read past the end.
  uint64_t end = buf.size() > kMaxU64 - offset ? kMaxU64 : offset + buf.size();
  if (end > vec.size()) return Err(IoError::unexpected_eof("read past end of VecStore"));
  if (!buf.empty()) std::memcpy(buf.data(), vec.data() + offset, buf.size());
  return {};
}

Status VecStore::set_len(uint64_t new_len) {
  bytes_.resize(static_cast<size_t>(new_len));
  return {};
}

}  // namespace velmo
