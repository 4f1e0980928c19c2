/*
 * Builds filter trees, evaluates them against a decoded Row or a PackedRow, compares trees
 * structurally and renders their debug text. Both evaluators recurse through And and Or with
 * short-circuiting, and at each comparison leaf they look up the scalar at the leaf's path and
 * pass it to comparison_holds. comparison_holds compares through the variant templates of
 * scalar_order.h, so a Row's stored value is not copied. The PackedRow evaluator reads each leaf's
 * value into one per-thread scratch ScalarValue.
 */
#include "core/query/predicate.h"

#include <utility>

#include "core/query/scalar_order.h"

namespace velmo {

Predicate Predicate::compare(Kind kind, FieldPath path, ScalarValue value) {
  Predicate p;
  p.kind = kind;
  p.path = std::move(path);
  p.value = std::move(value);
  return p;
}

Predicate Predicate::all_of(std::vector<Predicate> children) {
  Predicate p;
  p.kind = Kind::And;
  p.children = std::move(children);
  return p;
}

Predicate Predicate::any_of(std::vector<Predicate> children) {
  Predicate p;
  p.kind = Kind::Or;
  p.children = std::move(children);
  return p;
}

namespace {

// Whether a comparison predicate holds for the scalar the row has at its
// path (in any variant whose first alternatives are the scalar kinds).
template <class V>
bool comparison_holds(const Predicate& predicate, const V& value) {
  using Kind = Predicate::Kind;
  // Eq is decided by equality alone, so a different kind or a NaN on either side gives false.
  if (predicate.kind == Kind::Eq) return scalar_variants_equal(value, predicate.value);
  // Unordered (different kinds, or a NaN) fails every operator below: Int64(3) against
  // Float64(3.0) is false for Lt, Lte, Gt and Gte alike.
  std::partial_ordering c = compare_scalar_variants(value, predicate.value);
  switch (predicate.kind) {
    case Kind::Lt: return c < 0;
    case Kind::Lte: return c <= 0;
    case Kind::Gt: return c > 0;
    case Kind::Gte: return c >= 0;
    default: return false;
  }
}

}  // namespace

bool predicate_matches(const Row& row, const Predicate& predicate) {
  using Kind = Predicate::Kind;
  switch (predicate.kind) {
    // An And with no children matches every row.
    case Kind::And:
      for (const Predicate& c : predicate.children)
        if (!predicate_matches(row, c)) return false;
      return true;
    // An Or with no children matches no row.
    case Kind::Or:
      for (const Predicate& c : predicate.children)
        if (predicate_matches(row, c)) return true;
      return false;
    default: break;
  }
  // A null result (field absent) or a non-scalar value fails the leaf whatever its operator.
  const RowValue* v = value_at_path(row, predicate.path);
  return v && v->is_scalar() && comparison_holds(predicate, v->v);
}

namespace {

bool packed_matches(const PackedRow& row, const Predicate& predicate, ScalarValue& scratch) {
  using Kind = Predicate::Kind;
  switch (predicate.kind) {
    case Kind::And:
      for (const Predicate& c : predicate.children)
        if (!packed_matches(row, c, scratch)) return false;
      return true;
    case Kind::Or:
      for (const Predicate& c : predicate.children)
        if (packed_matches(row, c, scratch)) return true;
      return false;
    default: break;
  }
  // Each leaf overwrites scratch and finishes comparing before the next leaf reads, so one buffer
  // serves the whole recursion.
  return row.scalar_at(predicate.path, scratch) && comparison_holds(predicate, scratch);
}

}  // namespace

bool predicate_matches(const PackedRow& row, const Predicate& predicate) {
  // One value read at a time; its storage is kept from row to row.
  thread_local ScalarValue scratch;
  return packed_matches(row, predicate, scratch);
}

std::partial_ordering compare_scalars(const ScalarValue& a, const ScalarValue& b) {
  return compare_scalar_variants(a, b);
}

// Comparisons ignore children and And/Or ignore path and value; children must match in order, so
// And(a, b) differs from And(b, a).
bool predicate_eq(const Predicate& a, const Predicate& b) {
  if (a.kind != b.kind) return false;
  if (a.is_comparison()) return a.path == b.path && scalar_variants_equal(a.value, b.value);
  if (a.children.size() != b.children.size()) return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!predicate_eq(a.children[i], b.children[i])) return false;
  return true;
}

namespace {

const char* kind_name(Predicate::Kind kind) {
  switch (kind) {
    case Predicate::Kind::Eq: return "Eq";
    case Predicate::Kind::Lt: return "Lt";
    case Predicate::Kind::Lte: return "Lte";
    case Predicate::Kind::Gt: return "Gt";
    case Predicate::Kind::Gte: return "Gte";
    case Predicate::Kind::And: return "And";
    case Predicate::Kind::Or: return "Or";
  }
  return "";
}

// Children print recursively inside brackets, for example "And([Eq { ... }, Or([])])"; an empty
// And prints "And([])".
void append_debug(const Predicate& p, std::string& out) {
  out += kind_name(p.kind);
  if (p.is_comparison()) {
    out += " { path: ";
    out += field_path_debug(p.path);
    out += ", value: ";
    out += scalar_debug(p.value);
    out += " }";
    return;
  }
  out += "([";
  for (size_t i = 0; i < p.children.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug(p.children[i], out);
  }
  out += "])";
}

}  // namespace

std::string predicate_debug(const Predicate& predicate) {
  std::string out;
  append_debug(predicate, out);
  return out;
}

const char* sort_direction_debug(SortDirection direction) {
  // Any value other than Asc prints as "Desc".
  return direction == SortDirection::Asc ? "Asc" : "Desc";
}

}  // namespace velmo
