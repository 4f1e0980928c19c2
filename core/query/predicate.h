// Query requests: the filter tree, the sort direction, the request handed to
// the planner, and how a filter is evaluated on a row.
#ifndef VELMO_CORE_QUERY_PREDICATE_H_
#define VELMO_CORE_QUERY_PREDICATE_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/packed_row.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace velmo {

enum class SortDirection : uint8_t { Asc = 0, Desc = 1 };

// A filter tree. Comparisons (Eq .. Gte) use `path` and `value`; And and Or
// use `children`. Copying copies the whole tree.
struct Predicate {
  enum class Kind : uint8_t { Eq, Lt, Lte, Gt, Gte, And, Or };

  Kind kind = Kind::And;
  FieldPath path;
  ScalarValue value;
  std::vector<Predicate> children;

  bool is_comparison() const { return kind < Kind::And; }

  static Predicate compare(Kind kind, FieldPath path, ScalarValue value);
  static Predicate all_of(std::vector<Predicate> children);  // And
  static Predicate any_of(std::vector<Predicate> children);  // Or
};

// The query request.
struct QuerySpec {
  uint32_t collection_id = 0;
  std::optional<Predicate> predicate;  // none: every row
  std::optional<uint64_t> limit;
  std::optional<FieldPath> order_by;   // none: no ORDER BY
  SortDirection direction = SortDirection::Asc;
};

// Whether the row passes the filter. A comparison against a field that is
// absent, Null, a list or an object is false for every operator.
bool predicate_matches(const Row& row, const Predicate& predicate);
bool predicate_matches(const PackedRow& row, const Predicate& predicate);

// Orders two scalars: different kinds and NaN are unordered; -0.0 and 0.0
// are equivalent; strings and bytes bytewise, a prefix first.
std::partial_ordering compare_scalars(const ScalarValue& a, const ScalarValue& b);

// Structural equality; values compare as Eq does, so NaN is not equal to
// itself.
bool predicate_eq(const Predicate& a, const Predicate& b);

// Debug forms, as the explain text prints them:
//   Eq { path: FieldPath(["age"]), value: Int64(30) }, And([...]), Asc.
std::string predicate_debug(const Predicate& predicate);
const char* sort_direction_debug(SortDirection direction);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_PREDICATE_H_
