// Query plans: a scan of one collection with a filter, or a lookup in one
// index with a residual filter; and how the planner picks the index.
#ifndef VELMO_CORE_QUERY_PLAN_H_
#define VELMO_CORE_QUERY_PLAN_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/catalog/catalog.h"
#include "core/error.h"
#include "core/query/predicate.h"
#include "core/record/scalar.h"
#include "core/record/schema.h"

namespace velmo {

// A plan owns copies of what it holds; it refers neither to the request nor
// to the catalog.
struct Plan {
  enum class Kind : uint8_t { CollectionScan, IndexLookup };

  Kind kind = Kind::CollectionScan;
  uint32_t collection_id = 0;
  // CollectionScan: the filter. IndexLookup: the residual filter.
  std::optional<Predicate> filter;
  std::optional<uint64_t> limit;
  std::optional<FieldPath> order_by;
  SortDirection direction = SortDirection::Asc;

  // IndexLookup only.
  std::string index_name;
  IndexKind index_kind = IndexKind::Unique;
  KeyBytes key;  // scalar_key_bytes of the equality's value
  // For a Float64 zero: the key of the zero of the other sign. 0.0 and -0.0
  // compare equal but have different key bytes, so the lookup probes both.
  std::optional<KeyBytes> other_zero_key;
};

// The equality that selects an index, and that index. Both point into the
// arguments of choose_index.
struct IndexChoice {
  const Predicate* eq = nullptr;
  const IndexDef* index = nullptr;
  const ScalarValue& value() const { return eq->value; }
};

// Eq: the first index on its path. And: the children's choices in order,
// the first Unique one winning, else the first NonUnique one. Other kinds:
// none.
std::optional<IndexChoice> choose_index(const Predicate& predicate,
                                        std::span<const IndexDef> indexes);

// The plan of a request against a collection with these index definitions
// (in definition order).
Plan build_plan(uint32_t collection_id, std::span<const IndexDef> indexes, const QuerySpec& spec);

// Looks the request's collection up in the catalog and builds its plan.
// SchemaError UnknownCollectionId when the catalog has no such collection.
Result<Plan> plan_query(const Catalog& catalog, const QuerySpec& spec);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_PLAN_H_
