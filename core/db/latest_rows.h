// The newest stored version of every live row, grouped by collection so that
// a pass over one collection costs that collection's size. Rows are shared
// immutable values: handing one out or keeping an old version copies nothing.
#ifndef VELMO_CORE_DB_LATEST_ROWS_H_
#define VELMO_CORE_DB_LATEST_ROWS_H_

#include <cstdint>
#include <unordered_map>

#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace velmo {

// Primary-key bytes to row, for one collection. Iteration order is
// unspecified; no caller may rely on it.
using CollectionRows = std::unordered_map<KeyBytes, RowPtr>;

class LatestRows {
 public:
  // The row under (collection, key), or null.
  const RowPtr* find(uint32_t collection_id, const KeyBytes& key) const;
  // Every row of one collection, or null when it holds none.
  const CollectionRows* collection(uint32_t collection_id) const;

  // Stores the row, returning the one it replaced (null when none).
  RowPtr put(uint32_t collection_id, KeyBytes key, RowPtr row);
  // Removes the row, returning it (null when absent). A collection left
  // without rows is dropped from the map.
  RowPtr erase(uint32_t collection_id, const KeyBytes& key);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::unordered_map<uint32_t, CollectionRows>& by_collection() const { return rows_; }

  // Same keys, and rows equal by value.
  friend bool operator==(const LatestRows& a, const LatestRows& b);

 private:
  std::unordered_map<uint32_t, CollectionRows> rows_;
  size_t size_ = 0;
};

}  // namespace velmo

#endif  // VELMO_CORE_DB_LATEST_ROWS_H_
