// Row values, rows and field paths.
#ifndef VELMO_CORE_RECORD_ROW_VALUE_H_
#define VELMO_CORE_RECORD_ROW_VALUE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/record/scalar.h"

namespace velmo {

struct RowValue;

// A map from field name to value, each name once, kept sorted bytewise by
// name. Used for rows and for object values.
class FieldMap {
 public:
  using Entry = std::pair<std::string, RowValue>;
  using const_iterator = std::vector<Entry>::const_iterator;
  using iterator = std::vector<Entry>::iterator;

  FieldMap() = default;

  const RowValue* find(std::string_view name) const;
  RowValue* find(std::string_view name);
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Inserts or replaces; returns the stored value.
  RowValue& set(std::string name, RowValue value);
  bool erase(std::string_view name);
  // Appends without a search; the caller guarantees the name sorts after
  // every name already present (decoders that read names in order).
  void push_back_sorted(std::string name, RowValue value);
  void reserve(size_t n);
  // A map of the entries, given in any order; of entries that share a name,
  // the last one's value is kept, as a run of set() calls would.
  static FieldMap from_entries(std::vector<Entry> entries);

  // Defined below RowValue: clang instantiates these vector members at once
  // and needs the complete entry type.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();

  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  size_t lower_bound(std::string_view name) const;
  std::vector<Entry> items_;
};

using Row = FieldMap;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
using List = std::vector<RowValue>;

// Value of one field. Kinds 0..7 are the scalar kinds; 8 Null, 9 List,
// 10 Object. The variant index is the kind number.
struct RowValue {
  using Variant = std::variant<bool, int64_t, uint64_t, double, std::string, Bytes, Uuid, Timestamp,
                               Null, List, FieldMap>;
  enum Kind : uint8_t { kNull = 8, kList = 9, kObject = 10 };

  Variant v;

  RowValue() : v(Null{}) {}
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, RowValue> &&
                                              !std::is_same_v<std::decay_t<T>, ScalarValue>>>
  RowValue(T&& x) : v(std::forward<T>(x)) {}
  explicit RowValue(const ScalarValue& s);
  explicit RowValue(ScalarValue&& s);

  size_t kind() const { return v.index(); }
  bool is_scalar() const { return v.index() < 8; }
  bool is_null() const { return v.index() == kNull; }
  const List* as_list() const { return std::get_if<List>(&v); }
  const FieldMap* as_object() const { return std::get_if<FieldMap>(&v); }
  FieldMap* as_object() { return std::get_if<FieldMap>(&v); }

  friend bool operator==(const RowValue& a, const RowValue& b) { return a.v == b.v; }
};

// A Null value that lives for the whole process (made when the library is
// loaded), for places that need a reference to one.
const RowValue& null_row_value();

// A non-empty list of non-empty segments.
struct FieldPath {
  std::vector<std::string> segments;
  size_t size() const { return segments.size(); }
  const std::string& front() const { return segments.front(); }
  friend bool operator==(const FieldPath&, const FieldPath&) = default;
};

// Segment by segment, bytewise: a path sorts right before its extensions.
bool path_less(const FieldPath& a, const FieldPath& b);

// Fails with "invalid field path" on an empty list or an empty segment.
Result<FieldPath> field_path_from_segments(std::vector<std::string> segments);

// ["a", "b"]: the segments in quoted form, as messages print a path.
std::string quoted_field_path(const FieldPath& p);
// FieldPath(["a", "b"])
std::string field_path_debug(const FieldPath& p);

// A copy of the scalar at the path, or none.
std::optional<ScalarValue> scalar_at_path(const Row& row, const FieldPath& path);
// The value at the path (any kind), or null.
const RowValue* value_at_path(const Row& row, const FieldPath& path);

// Scalar kinds become the same ScalarValue; others fail RecordTypeMismatch.
Result<ScalarValue> row_value_into_scalar(RowValue v);
std::optional<ScalarValue> row_value_as_scalar(const RowValue& v);

Row project_row(const Row& row, const std::vector<FieldPath>& paths);
void merge_row_value(RowValue& target, RowValue source);
RowValue nest_value_at_path(const std::string* segments, size_t n, RowValue value);

// ---- inline definitions needing the complete RowValue ----

inline size_t FieldMap::lower_bound(std::string_view name) const {
  size_t lo = 0, hi = items_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (std::string_view(items_[mid].first) < name) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

inline const RowValue* FieldMap::find(std::string_view name) const {
  size_t i = lower_bound(name);
  return i < items_.size() && items_[i].first == name ? &items_[i].second : nullptr;
}

inline RowValue* FieldMap::find(std::string_view name) {
  size_t i = lower_bound(name);
  return i < items_.size() && items_[i].first == name ? &items_[i].second : nullptr;
}

inline void FieldMap::reserve(size_t n) { items_.reserve(n); }
inline size_t FieldMap::size() const { return items_.size(); }
inline bool FieldMap::empty() const { return items_.empty(); }
inline FieldMap::const_iterator FieldMap::begin() const { return items_.begin(); }
inline FieldMap::const_iterator FieldMap::end() const { return items_.end(); }
inline FieldMap::iterator FieldMap::begin() { return items_.begin(); }
inline FieldMap::iterator FieldMap::end() { return items_.end(); }

inline RowValue& FieldMap::set(std::string name, RowValue value) {
  size_t i = lower_bound(name);
  if (i < items_.size() && items_[i].first == name) {
    items_[i].second = std::move(value);
    return items_[i].second;
  }
  auto it = items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i),
                          Entry(std::move(name), std::move(value)));
  return it->second;
}

inline void FieldMap::push_back_sorted(std::string name, RowValue value) {
  items_.emplace_back(std::move(name), std::move(value));
}

inline bool FieldMap::erase(std::string_view name) {
  size_t i = lower_bound(name);
  if (i < items_.size() && items_[i].first == name) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

inline bool operator==(const FieldMap& a, const FieldMap& b) { return a.items_ == b.items_; }

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_ROW_VALUE_H_
