// Short builders of field and index definitions and of hand-made payload
// bytes, shared by the catalog tests.
#ifndef VELMO_TESTS_CPP_CATALOG_BUILDERS_H_
#define VELMO_TESTS_CPP_CATALOG_BUILDERS_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/catalog/codec.h"
#include "core/record/schema.h"

namespace velmo::testing {

// Wraps the segments into a FieldPath. An empty list gives a path with no segments, which the
// catalog tests use to provoke the invalid-field-path error.
inline FieldPath P(std::initializer_list<std::string> segs) { return FieldPath{segs}; }

inline FieldType prim(FieldTypeTag t) { return FieldType::primitive(t); }
inline FieldType I64() { return prim(FieldTypeTag::Int64); }
inline FieldType Str() { return prim(FieldTypeTag::String); }
inline FieldType Opt(FieldType t) { return FieldType::optional(std::move(t)); }

// Constraints default to none, so F(path, type) is a field with no constraint list entries.
inline FieldDef F(FieldPath p, FieldType t, std::vector<Constraint> cs = {}) {
  return FieldDef{std::move(p), std::move(t), std::move(cs)};
}
// Indexes default to Unique; NonUnique must be asked for explicitly.
inline IndexDef Idx(std::string name, FieldPath p, IndexKind k = IndexKind::Unique) {
  return IndexDef{std::move(name), std::move(p), k};
}

// `n` Optional wrappers around bool.
inline FieldType nested_optional(int n) {
  // nested_optional(2) gives Opt(Opt(bool)). The tests use 32 as the deepest accepted nesting and
  // 33 as one level too deep.
  FieldType t = prim(FieldTypeTag::Bool);
  for (int i = 0; i < n; ++i) t = Opt(std::move(t));
  return t;
}

// The schema version defaults to 1, the only version a new collection is accepted with in the
// catalog tests. A nullopt primary means the collection has no primary field.
inline CatalogEntry create(uint32_t id, std::string name, std::vector<FieldDef> fields = {},
                           std::vector<IndexDef> indexes = {},
                           std::optional<std::string> primary = std::nullopt,
                           uint32_t version = 1) {
  return CatalogEntry(CatalogEntry::CreateCollection{id, std::move(name), version, std::move(fields),
                                                     std::move(indexes), std::move(primary)});
}
inline CatalogEntry new_version(uint32_t id, uint32_t version, std::vector<FieldDef> fields = {},
                                std::vector<IndexDef> indexes = {}) {
  return CatalogEntry(CatalogEntry::NewSchemaVersion{id, version, std::move(fields), std::move(indexes)});
}

// Hand-built little-endian payload bytes.
struct Wire {
  // Holds the accumulated bytes. Each method below appends to it through a fresh ByteWriter and
  // returns *this, so calls chain in wire order.
  std::vector<uint8_t> b;
  Wire& u8(uint8_t v) { ByteWriter(b).u8(v); return *this; }
  Wire& u16(uint16_t v) { ByteWriter(b).u16(v); return *this; }
  Wire& u32(uint32_t v) { ByteWriter(b).u32(v); return *this; }
  Wire& u64(uint64_t v) { ByteWriter(b).u64(v); return *this; }
  Wire& str(std::string_view s) { ByteWriter(b).str(s); return *this; }
  // Appends bytes as given, with no length prefix, to build malformed strings and tags.
  Wire& raw(std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); return *this; }
  // A path of one or more segments.
  Wire& path(std::initializer_list<std::string_view> segs) {
    // Writes the segment count as a u32, then each segment as a string.
    u32(static_cast<uint32_t>(segs.size()));
    for (auto s : segs) str(s);
    return *this;
  }
};

}  // namespace velmo::testing

#endif  // VELMO_TESTS_CPP_CATALOG_BUILDERS_H_
