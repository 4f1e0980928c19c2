// The newest stored version of every live row, grouped by collection so that
// a pass over one collection costs that collection's size. Rows are shared
// immutable values: handing one out or keeping an old version copies nothing.
#ifndef VELMO_CORE_DB_LATEST_ROWS_H_
#define VELMO_CORE_DB_LATEST_ROWS_H_

#include <cstdint>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

#include "core/key_bytes_hash.h"
#include "core/record/packed_row.h"
#include "core/record/scalar.h"

namespace velmo {

// One stored row in its collection's table, found by the key bytes of its
// own primary key. Binds as [key, row].
struct RowSlot {
  mutable RowPtr row;  // replaced in place only by a row of the same key

  std::string_view key() const { return row->key(); }
  template <size_t I>
  decltype(auto) get() const {
    if constexpr (I == 0) return key();
    else return (row);
  }
};

struct RowSlotHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return KeyBytesHash{}(key); }
  size_t operator()(const RowSlot& slot) const { return KeyBytesHash{}(slot.key()); }
};

struct RowSlotEq {
  using is_transparent = void;
  static std::string_view key_of(const RowSlot& slot) { return slot.key(); }
  static std::string_view key_of(std::string_view key) { return key; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return key_of(a) == key_of(b); }
};

// The rows of one collection by primary-key bytes. A row holds its own key,
// so a slot is one pointer. Iteration order is unspecified and may differ
// between processes; no caller may rely on it. Slots move when the table
// grows: a pointer into it lasts only until the next insertion.
using CollectionRows = absl::flat_hash_set<RowSlot, RowSlotHash, RowSlotEq>;

class LatestRows {
 public:
  // The row under (collection, key), or null.
  const RowPtr* find(uint32_t collection_id, std::string_view key) const;
  // Every row of one collection, or null when it holds none.
  const CollectionRows* collection(uint32_t collection_id) const;

  // Stores the row under its own key, returning the one it replaced (null
  // when none).
  RowPtr put(uint32_t collection_id, RowPtr row);
  // Makes room for n rows of the collection without further growth.
  void reserve(uint32_t collection_id, size_t n) { rows_[collection_id].reserve(n); }
  // Removes the row, returning it (null when absent). A collection left
  // without rows is dropped from the map.
  RowPtr erase(uint32_t collection_id, std::string_view key);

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

template <>
struct std::tuple_size<velmo::RowSlot> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, velmo::RowSlot> {
  using type = std::string_view;
};
template <>
struct std::tuple_element<1, velmo::RowSlot> {
  using type = const velmo::RowPtr&;
};

#endif  // VELMO_CORE_DB_LATEST_ROWS_H_
