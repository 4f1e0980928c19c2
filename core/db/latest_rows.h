// The newest stored version of every live row, grouped by collection so that
// a pass over one collection costs that collection's size. Rows are shared
// immutable values: handing one out or keeping an old version copies nothing.
#ifndef VELMO_CORE_DB_LATEST_ROWS_H_
#define VELMO_CORE_DB_LATEST_ROWS_H_

#include <cstdint>
#include <functional>

#include "absl/container/flat_hash_map.h"

#include "core/compact_key.h"
#include "core/key_bytes_hash.h"
#include "core/record/packed_row.h"
#include "core/record/scalar.h"

namespace velmo {

// Primary-key bytes to row, for one collection. Iteration order is
// unspecified and may differ between processes; no caller may rely on it.
// Entries move when the map grows: a pointer into it lasts only until the
// next insertion.
using CollectionRows = absl::flat_hash_map<CompactKey, RowPtr, KeyBytesHash, std::equal_to<>>;

class LatestRows {
 public:
  // The row under (collection, key), or null.
  const RowPtr* find(uint32_t collection_id, const KeyBytes& key) const;
  // Every row of one collection, or null when it holds none.
  const CollectionRows* collection(uint32_t collection_id) const;

  // Stores the row, returning the one it replaced (null when none).
  RowPtr put(uint32_t collection_id, KeyBytes key, RowPtr row);
  // Makes room for n rows of the collection without further growth.
  void reserve(uint32_t collection_id, size_t n) { rows_[collection_id].reserve(n); }
  // Removes the row, returning it (null when absent). A collection left
  // without rows is dropped from the map.
  RowPtr erase(uint32_t collection_id, const KeyBytes& key);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const absl::flat_hash_map<uint32_t, CollectionRows>& by_collection() const { return rows_; }

  // Same keys, and rows equal by value.
  friend bool operator==(const LatestRows& a, const LatestRows& b);

 private:
  absl::flat_hash_map<uint32_t, CollectionRows> rows_;
  size_t size_ = 0;
};

}  // namespace velmo

#endif  // VELMO_CORE_DB_LATEST_ROWS_H_
