// Field types, constraints, field and index definitions and the catalog
// record of a collection.
#ifndef VELMO_CORE_RECORD_SCHEMA_H_
#define VELMO_CORE_RECORD_SCHEMA_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/row_value.h"

namespace velmo {

// Tags 0 to 7 match the ScalarKind numbers. Validation relies on this when it compares a value's
// kind with a primitive tag, and is_primitive relies on it too.
enum class FieldTypeTag : uint8_t {
  Bool = 0, Int64 = 1, Uint64 = 2, Float64 = 3, String = 4, Bytes = 5, Uuid = 6, Timestamp = 7,
  Optional = 8, List = 9, Object = 10, Enum = 11,
};

struct FieldDef;

// Only the vector that belongs to the tag is filled. The factories below leave the other vectors
// empty, so equality never depends on them.
struct FieldType {
  FieldTypeTag tag = FieldTypeTag::Bool;
  std::vector<FieldType> inner;          // one element for Optional and List
  std::vector<FieldDef> members;         // Object
  std::vector<std::string> variants;     // Enum

  static FieldType primitive(FieldTypeTag t);
  static FieldType optional(FieldType inner);
  static FieldType list(FieldType item);
  static FieldType object(std::vector<FieldDef> members);
  static FieldType enumeration(std::vector<std::string> variants);

  // True for the eight scalar tags; Optional, List, Object and Enum come after them.
  bool is_primitive() const { return static_cast<uint8_t>(tag) <= 7; }
  // Requires a non-empty inner. The optional and list factories guarantee this by pushing exactly
  // one element.
  const FieldType& item() const { return inner.front(); }  // Optional / List

  friend bool operator==(const FieldType&, const FieldType&);
};

// Numbering starts at 1; zero is not a kind.
enum class ConstraintKind : uint8_t {
  MinI64 = 1, MaxI64 = 2, MinU64 = 3, MaxU64 = 4, MinF64 = 5, MaxF64 = 6,
  MinLength = 7, MaxLength = 8, Regex = 9, Email = 10, Url = 11, NonEmpty = 12,
};

// One struct serves every kind. Each factory zeroes the parameters its kind does not use, so two
// equal constraints also match on those unused fields.
struct Constraint {
  ConstraintKind kind = ConstraintKind::NonEmpty;
  int64_t i64 = 0;       // MinI64, MaxI64
  uint64_t u64 = 0;      // MinU64, MaxU64, MinLength, MaxLength
  double f64 = 0;        // MinF64, MaxF64
  std::string pattern;   // Regex

  static Constraint min_i64(int64_t v) { return {ConstraintKind::MinI64, v, 0, 0, {}}; }
  static Constraint max_i64(int64_t v) { return {ConstraintKind::MaxI64, v, 0, 0, {}}; }
  static Constraint min_u64(uint64_t v) { return {ConstraintKind::MinU64, 0, v, 0, {}}; }
  static Constraint max_u64(uint64_t v) { return {ConstraintKind::MaxU64, 0, v, 0, {}}; }
  static Constraint min_f64(double v) { return {ConstraintKind::MinF64, 0, 0, v, {}}; }
  static Constraint max_f64(double v) { return {ConstraintKind::MaxF64, 0, 0, v, {}}; }
  static Constraint min_length(uint64_t v) { return {ConstraintKind::MinLength, 0, v, 0, {}}; }
  static Constraint max_length(uint64_t v) { return {ConstraintKind::MaxLength, 0, v, 0, {}}; }
  static Constraint regex(std::string p) { return {ConstraintKind::Regex, 0, 0, 0, std::move(p)}; }
  static Constraint simple(ConstraintKind k) { return {k, 0, 0, 0, {}}; }

  // Same kind and parameter; doubles compare by bit pattern.
  friend bool operator==(const Constraint& a, const Constraint& b);
};

// Validation and replay treat a one-segment path as a top-level field and a longer one as nested.
struct FieldDef {
  FieldPath path;
  FieldType type;
  std::vector<Constraint> constraints;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

enum class IndexKind : uint8_t { Unique = 0, NonUnique = 1 };
inline const char* index_kind_debug(IndexKind k) {
  return k == IndexKind::Unique ? "Unique" : "NonUnique";
}

struct IndexDef {
  std::string name;
  FieldPath path;
  IndexKind kind = IndexKind::Unique;
  friend bool operator==(const IndexDef&, const IndexDef&) = default;
};

// Replay skips a collection's records when primary_field is empty. Its records must name
// schema_version or a version kept in the schema history.
struct CollectionInfo {
  std::string name;
  uint32_t id = 0;
  std::vector<FieldDef> fields;
  std::vector<IndexDef> indexes;
  std::optional<std::string> primary_field;
  uint32_t schema_version = 1;
  friend bool operator==(const CollectionInfo&, const CollectionInfo&) = default;
};

// The first field whose path is exactly the one segment `name`, or null.
const FieldDef* top_level_field(std::span<const FieldDef> fields, std::string_view name);

// Whether some field's path has more than one segment.
bool has_nested_field(std::span<const FieldDef> fields);

// ---- inline definitions needing the complete FieldDef ----

inline FieldType FieldType::primitive(FieldTypeTag t) { return FieldType{t, {}, {}, {}}; }
// Moves the wrapped type into inner, so item() returns it.
inline FieldType FieldType::optional(FieldType in) {
  FieldType t{FieldTypeTag::Optional, {}, {}, {}};
  t.inner.push_back(std::move(in));
  return t;
}
inline FieldType FieldType::list(FieldType item) {
  FieldType t{FieldTypeTag::List, {}, {}, {}};
  t.inner.push_back(std::move(item));
  return t;
}
inline FieldType FieldType::object(std::vector<FieldDef> members) {
  return FieldType{FieldTypeTag::Object, {}, std::move(members), {}};
}
inline FieldType FieldType::enumeration(std::vector<std::string> variants) {
  return FieldType{FieldTypeTag::Enum, {}, {}, std::move(variants)};
}
// Recursive: comparing members compares their FieldDefs, and those compare their own types.
inline bool operator==(const FieldType& a, const FieldType& b) {
  return a.tag == b.tag && a.inner == b.inner && a.members == b.members && a.variants == b.variants;
}

}  // namespace velmo

#endif  // VELMO_CORE_RECORD_SCHEMA_H_
