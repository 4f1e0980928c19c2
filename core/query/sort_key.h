// Order-preserving sort keys and the entries the spilled ORDER BY sorts.
//
// A sort key is a kind byte followed by the value's bytes, chosen so that
// comparing keys bytewise orders values first by kind (Bool, Int64, Uint64,
// Float64, String, Bytes, Uuid, Timestamp) and then by value. Unlike the
// in-memory ORDER BY, the order is total: -0.0 before 0.0, NaN placed by its
// sign bit, and equal values broken by primary key.
#ifndef VELMO_CORE_QUERY_SORT_KEY_H_
#define VELMO_CORE_QUERY_SORT_KEY_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/query/predicate.h"
#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace velmo {

// The sort key of a scalar.
std::string scalar_sort_key(const ScalarValue& value);
// The sort key of the scalar at the path, or none when the row holds no
// scalar there (absent, Null, a list or an object).
std::optional<std::string> sort_key_at_path(const Row& row, const FieldPath& path);
std::optional<std::string> sort_key_at_path(const PackedRow& row, const FieldPath& path);

struct SortEntry {
  std::string key;  // empty when missing
  uint32_t collection_id = 0;
  KeyBytes primary_key;
  bool missing = false;
};

// The spill order for ascending output: present rows before missing ones,
// then keys bytewise (a prefix first), then primary keys the same way.
// Descending output is this order reversed as a whole.
std::strong_ordering spill_order(bool a_missing, const std::string& a_key,
                                 const KeyBytes& a_primary, bool b_missing,
                                 const std::string& b_key, const KeyBytes& b_primary);
std::strong_ordering spill_order(const SortEntry& a, const SortEntry& b);

// Sorts entries into the output order of `direction`.
void sort_entries(std::vector<SortEntry>& entries, SortDirection direction);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_SORT_KEY_H_
