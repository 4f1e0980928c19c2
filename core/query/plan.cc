/*
 * Turns a query request into a plan: it looks for an index whose path matches an equality in the
 * predicate, keeps the rest of the predicate as a residual filter, and encodes the equality's
 * value as the lookup key. plan_query first finds the collection in the catalog, then build_plan
 * works from that collection's index list.
 */
#include "core/query/plan.h"

#include <utility>
#include <vector>

namespace velmo {

std::optional<IndexChoice> choose_index(const Predicate& predicate,
                                        std::span<const IndexDef> indexes) {
  switch (predicate.kind) {
    case Predicate::Kind::Eq:
      // The first index in list order whose path matches wins, whatever its kind.
      for (const IndexDef& index : indexes)
        if (index.path == predicate.path) return IndexChoice{&predicate, &index};
      return std::nullopt;
    case Predicate::Kind::And: {
      std::optional<IndexChoice> held;
      for (const Predicate& child : predicate.children) {
        std::optional<IndexChoice> c = choose_index(child, indexes);
        if (!c) continue;
        // A unique index replaces a held non-unique one. Otherwise the first child with any
        // matching index is kept, so only a unique index stops the loop early.
        if (!held || (held->index->kind == IndexKind::NonUnique && c->index->kind == IndexKind::Unique))
          held = c;
        if (held->index->kind == IndexKind::Unique) break;  // nothing can replace it
      }
      return held;
    }
    default: return std::nullopt;
  }
}

namespace {

// The request's predicate without the chosen equality, or none when
// nothing is left.
std::optional<Predicate> residual_of(const Predicate& whole, const Predicate& chosen) {
  // When the whole predicate is the chosen equality, there is nothing left to filter.
  if (predicate_eq(whole, chosen)) return std::nullopt;
  if (whole.kind != Predicate::Kind::And) return whole;
  std::vector<Predicate> rest;
  // Every child equal to the chosen equality is dropped, so a repeated copy of it is dropped too.
  for (const Predicate& child : whole.children)
    if (!predicate_eq(child, chosen)) rest.push_back(child);
  if (rest.empty()) return std::nullopt;
  if (rest.size() == 1) return std::move(rest.front());
  return Predicate::all_of(std::move(rest));
}

}  // namespace

Plan build_plan(uint32_t collection_id, std::span<const IndexDef> indexes, const QuerySpec& spec) {
  Plan plan;
  plan.collection_id = collection_id;
  plan.limit = spec.limit;
  plan.order_by = spec.order_by;
  plan.direction = spec.direction;
  if (!spec.predicate) return plan;
  std::optional<IndexChoice> choice = choose_index(*spec.predicate, indexes);
  if (!choice) {
    plan.filter = spec.predicate;
    return plan;
  }
  plan.kind = Plan::Kind::IndexLookup;
  plan.filter = residual_of(*spec.predicate, *choice->eq);
  plan.index_name = choice->index->name;
  plan.index_kind = choice->index->kind;
  const ScalarValue& value = choice->value();
  plan.key = scalar_key_bytes(value);
  // 0.0 and -0.0 compare equal, so for a zero double the lookup also probes the key of the
  // opposite sign: a request for -0.0 gets the key of 0.0 as its other key.
  if (const double* d = std::get_if<double>(&value); d && *d == 0.0)
    plan.other_zero_key = scalar_key_bytes(ScalarValue(-*d));
  return plan;
}

Result<Plan> plan_query(const Catalog& catalog, const QuerySpec& spec) {
  const CollectionInfo* info = collection_by_id(catalog, spec.collection_id);
  if (!info) {
    return Err(DbError(schema_err::with_id(SchemaError::Code::UnknownCollectionId, spec.collection_id)));
  }
  return build_plan(spec.collection_id, info->indexes, spec);
}

}  // namespace velmo
