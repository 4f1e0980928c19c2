/*
 * Converts between scalars and row values, walks field paths through nested objects, and builds
 * sorted field maps. project_row ties the pieces together: value_at_path finds each path's value,
 * nest_value_at_path wraps it in one-member objects for the segments after the first, and
 * merge_row_value folds it into the result, so paths with a common first segment share one object.
 * FieldMap::from_entries produces the sorted, one-entry-per-name layout that find, set and
 * lower_bound depend on.
 */
#include "core/record/row_value.h"

#include <algorithm>
#include <functional>

#include "core/text.h"

namespace velmo {

namespace {

// ScalarValue's alternatives are the same types as RowValue's first eight, so whichever one is
// held converts into the same alternative, and its index stays the same kind number.
RowValue::Variant scalar_to_variant(ScalarValue s) {
  return std::visit([](auto&& x) -> RowValue::Variant { return std::move(x); }, std::move(s));
}

}  // namespace

// The const reference form copies s into scalar_to_variant's by-value parameter; the rvalue form
// moves, so a held string or byte buffer is not copied.
RowValue::RowValue(const ScalarValue& s) : v(scalar_to_variant(s)) {}
RowValue::RowValue(ScalarValue&& s) : v(scalar_to_variant(std::move(s))) {}

namespace {
// Made at load rather than on first use, so that no thread can be inside
// its one-time initialisation when another forks. Never destroyed: usable
// during exit.
const RowValue* const kNullRowValue = new RowValue();
}  // namespace

const RowValue& null_row_value() { return *kNullRowValue; }

Result<FieldPath> field_path_from_segments(std::vector<std::string> segments) {
  // Both the list and each segment are checked, so {"a", ""} fails just as {} does.
  if (segments.empty()) return Err(schema_error(SchemaError::Code::InvalidFieldPath));
  for (const auto& s : segments)
    if (s.empty()) return Err(schema_error(SchemaError::Code::InvalidFieldPath));
  return FieldPath{std::move(segments)};
}

std::string quoted_field_path(const FieldPath& p) {
  // For segments a and b this builds ["a", "b"], each segment passed through quoted().
  std::string out = "[";
  for (size_t i = 0; i < p.segments.size(); ++i) {
    if (i) out += ", ";
    out += quoted(p.segments[i]);
  }
  out += ']';
  return out;
}

std::string field_path_debug(const FieldPath& p) { return "FieldPath(" + quoted_field_path(p) + ")"; }

const RowValue* value_at_path(const Row& row, const FieldPath& path) {
  // Keeps segments[0] from being read on an empty path; paths built by field_path_from_segments
  // are never empty.
  if (path.segments.empty()) return nullptr;
  const RowValue* cur = row.find(path.segments[0]);
  // Each later segment needs the current value to be an object. For row {a: {b: 1}} and path
  // a.b.c, b holds 1, which is not an object, so the result is null.
  for (size_t i = 1; cur && i < path.segments.size(); ++i) {
    const FieldMap* obj = cur->as_object();
    if (!obj) return nullptr;
    cur = obj->find(path.segments[i]);
  }
  return cur;
}

std::optional<ScalarValue> row_value_as_scalar(const RowValue& v) {
  std::optional<ScalarValue> out;
  // The variant index must be a compile-time constant, hence one case per kind; kinds 0..7 copy
  // into the ScalarValue alternative of the same index, and Null, List and Object (8..10) leave
  // the result empty.
  switch (v.kind()) {
    case 0: out.emplace(std::in_place_index<0>, std::get<0>(v.v)); break;
    case 1: out.emplace(std::in_place_index<1>, std::get<1>(v.v)); break;
    case 2: out.emplace(std::in_place_index<2>, std::get<2>(v.v)); break;
    case 3: out.emplace(std::in_place_index<3>, std::get<3>(v.v)); break;
    case 4: out.emplace(std::in_place_index<4>, std::get<4>(v.v)); break;
    case 5: out.emplace(std::in_place_index<5>, std::get<5>(v.v)); break;
    case 6: out.emplace(std::in_place_index<6>, std::get<6>(v.v)); break;
    case 7: out.emplace(std::in_place_index<7>, std::get<7>(v.v)); break;
    default: break;
  }
  return out;
}

std::optional<ScalarValue> scalar_at_path(const Row& row, const FieldPath& path) {
  const RowValue* v = value_at_path(row, path);
  if (!v) return std::nullopt;
  return row_value_as_scalar(*v);
}

Result<ScalarValue> row_value_into_scalar(RowValue v) {
  using R = Result<ScalarValue>;
  switch (v.kind()) {
    // v is taken by value so the string and bytes cases (4 and 5) can move out; the other kinds
    // are small and copied.
    case 0: return R(std::in_place, std::in_place_index<0>, std::get<0>(v.v));
    case 1: return R(std::in_place, std::in_place_index<1>, std::get<1>(v.v));
    case 2: return R(std::in_place, std::in_place_index<2>, std::get<2>(v.v));
    case 3: return R(std::in_place, std::in_place_index<3>, std::get<3>(v.v));
    case 4: return R(std::in_place, std::in_place_index<4>, std::move(std::get<4>(v.v)));
    case 5: return R(std::in_place, std::in_place_index<5>, std::move(std::get<5>(v.v)));
    case 6: return R(std::in_place, std::in_place_index<6>, std::get<6>(v.v));
    case 7: return R(std::in_place, std::in_place_index<7>, std::get<7>(v.v));
    default: return Err(format_error(FormatError::Code::RecordTypeMismatch));
  }
}

// n must be at least 1. For segments {"b", "c"}, n = 2 and value 5, the result is {b: {c: 5}}.
RowValue nest_value_at_path(const std::string* segments, size_t n, RowValue value) {
  FieldMap obj;
  if (n == 1) obj.set(segments[0], std::move(value));
  else obj.set(segments[0], nest_value_at_path(segments + 1, n - 1, std::move(value)));
  return RowValue(std::move(obj));
}

void merge_row_value(RowValue& target, RowValue source) {
  FieldMap* t = target.as_object();
  FieldMap* s = source.as_object();
  // Only when both sides are objects are names merged, recursively; otherwise source replaces
  // target whole. Target {b: {c: 1}} merged with source {b: {d: 2}} gives {b: {c: 1, d: 2}}.
  if (t && s) {
    for (auto& [name, value] : *s) {
      if (RowValue* existing = t->find(name)) merge_row_value(*existing, std::move(value));
      else t->set(name, std::move(value));
    }
    return;
  }
  target = std::move(source);
}

bool path_less(const FieldPath& a, const FieldPath& b) {
  // For example ["a"] < ["a", "b"] < ["b"].
  return std::ranges::lexicographical_compare(a.segments, b.segments);
}

FieldMap FieldMap::from_entries(std::vector<Entry> entries) {
  auto by_name = [](const Entry& a, const Entry& b) {
    return std::string_view(a.first) < std::string_view(b.first);
  };
  FieldMap out;
  // not_fn(by_name) matches the first adjacent pair that is not strictly increasing; finding none
  // means sorted with no duplicate names, so the vector is used as is.
  if (std::ranges::adjacent_find(entries, std::not_fn(by_name)) == entries.end()) {
    out.items_ = std::move(entries);  // already strictly in name order
    return out;
  }
  // By name, then by position: the last of a name ends its run.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices with the position as tie-break puts entries of one name in their given order,
  // so the last given comes last in its run.
  std::ranges::sort(order, [&](size_t a, size_t b) {
    std::string_view x = entries[a].first, y = entries[b].first;
    return x < y || (x == y && a < b);
  });
  out.items_.reserve(entries.size());
  for (size_t k = 0; k < order.size(); ++k) {
    Entry& e = entries[order[k]];
    // Drops an entry whenever the next one in sorted order has the same name. Entries (b,1),
    // (a,2), (b,3) give order a@1, b@0, b@2; b@0 is skipped, leaving a: 2, b: 3.
    if (k + 1 < order.size() && entries[order[k + 1]].first == e.first) continue;
    out.items_.push_back(std::move(e));
  }
  return out;
}

Row project_row(const Row& row, const std::vector<FieldPath>& paths) {
  // The projection is the union of the values at the paths, the same in any
  // order; in path order every name is added after those already present.
  std::vector<const FieldPath*> sorted;
  sorted.reserve(paths.size());
  for (const FieldPath& p : paths) sorted.push_back(&p);
  std::ranges::sort(sorted, [](const FieldPath* a, const FieldPath* b) { return path_less(*a, *b); });
  Row out;
  for (const FieldPath* p : sorted) {
    const FieldPath& path = *p;
    const RowValue* v = value_at_path(row, path);
    if (!v) continue;
    // A one-segment path copies the whole value, replacing any entry already under that name.
    if (path.size() == 1) {
      out.set(path.front(), *v);
      continue;
    }
    // Path a.b.c with value 7 yields {b: {c: 7}}, to be stored under "a".
    RowValue nested = nest_value_at_path(path.segments.data() + 1, path.size() - 1, *v);
    // Merging lets a.b and a.c end up side by side inside a single "a" object instead of the
    // second replacing the first.
    if (RowValue* existing = out.find(path.front())) merge_row_value(*existing, std::move(nested));
    else out.set(path.front(), std::move(nested));
  }
  return out;
}

}  // namespace velmo
