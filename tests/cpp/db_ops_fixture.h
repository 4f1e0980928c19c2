// Shared pieces of the engine operation tests: row builders, a small
// collection schema with both index kinds, and views of the log an
// operation wrote.
#ifndef VELMO_TESTS_CPP_DB_OPS_FIXTURE_H_
#define VELMO_TESTS_CPP_DB_OPS_FIXTURE_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/db/db.h"
#include "core/index/index.h"
#include "core/record/payload.h"
#include "core/storage/scan.h"
#include "tests/cpp/catalog_builders.h"

namespace velmo::testing {

inline Row R(std::initializer_list<std::pair<std::string, RowValue>> fields) {
  Row row;
  for (const auto& [name, value] : fields) row.set(name, value);
  return row;
}

// A type that holds the value: its own kind for a scalar, an optional for
// Null, a list of the first item's type (int64 when empty), an object of
// the members' types.
inline FieldType type_holding(const RowValue& v) {
  if (v.is_scalar()) return FieldType::primitive(static_cast<FieldTypeTag>(v.kind()));
  if (v.is_null()) return FieldType::optional(FieldType::primitive(FieldTypeTag::Int64));
  if (const List* items = v.as_list())
    return FieldType::list(items->empty() ? FieldType::primitive(FieldTypeTag::Int64)
                                          : type_holding(items->front()));
  std::vector<FieldDef> members;
  for (const auto& [name, member] : *v.as_object())
    members.push_back(FieldDef{FieldPath{{name}}, type_holding(member), {}});
  return FieldType::object(std::move(members));
}

// The row stored under a field list made to hold its values, `primary`
// naming its key.
inline RowPtr packed_row(const Row& row, const std::string& primary) {
  std::vector<FieldDef> fields;
  for (const auto& [name, value] : row)
    fields.push_back(FieldDef{FieldPath{{name}}, type_holding(value), {}});
  return PackedRow::pack(RowShape::make(fields, primary), row).value();
}

// "ok" or the error's full display text.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

// people: id int64 primary; email string (unique index "by_email"); city
// optional string (non-unique index "by_city"); age optional int64 >= 0.
inline std::vector<FieldDef> people_fields() {
  return {F(P({"id"}), I64()), F(P({"email"}), Str()), F(P({"city"}), Opt(Str())),
          F(P({"age"}), Opt(I64()), {Constraint::min_i64(0)})};
}
inline std::vector<IndexDef> people_indexes() {
  return {Idx("by_email", P({"email"})), Idx("by_city", P({"city"}), IndexKind::NonUnique)};
}
inline Row person(int64_t id, std::string email, std::optional<std::string> city = std::nullopt) {
  Row row = R({{"id", id}, {"email", std::move(email)}});
  if (city) row.set("city", *city);
  return row;
}

// A database holding the people collection (id 1).
inline Db people_db() {
  Db db = Db::open_in_memory().value();
  db.register_collection("people", people_fields(), people_indexes(), "id").value();
  return db;
}

// people (1) and wide (2): id int64 primary and the int64 fields f0 to
// f<n-1>, each with its own unique index by_f<i>.
inline Db wide_db(int n) {
  Db db = people_db();
  std::vector<FieldDef> fields = {F(P({"id"}), I64())};
  std::vector<IndexDef> indexes;
  for (int i = 0; i < n; ++i) {
    std::string name = "f" + std::to_string(i);
    fields.push_back(F(P({name}), I64()));
    indexes.push_back(Idx("by_" + name, P({name})));
  }
  db.register_collection("wide", fields, indexes, "id").value();
  return db;
}
// A row of wide with n fields: f<i> holds base + i.
inline Row wide_row(int64_t id, int64_t base, int n) {
  Row row = R({{"id", id}});
  for (int i = 0; i < n; ++i) row.set("f" + std::to_string(i), RowValue(base + i));
  return row;
}

inline uint64_t store_len(Db& db) { return db.store().len().value(); }

// The segments written from `from` on, in log order.
inline std::vector<SegmentInfo> segments_from(Db& db, uint64_t from) {
  std::vector<SegmentInfo> all = scan_segments(db.store(), kLogStart).value();
  std::vector<SegmentInfo> out;
  for (const SegmentInfo& s : all)
    if (s.offset >= from) out.push_back(s);
  return out;
}
inline std::vector<SegmentKind> kinds_from(Db& db, uint64_t from) {
  std::vector<SegmentKind> out;
  for (const SegmentInfo& s : segments_from(db, from)) out.push_back(s.kind);
  return out;
}
// The payloads of the segments of one kind written from `from` on.
inline std::vector<std::vector<uint8_t>> payloads_from(Db& db, uint64_t from, SegmentKind kind) {
  std::vector<std::vector<uint8_t>> out;
  for (const SegmentInfo& s : segments_from(db, from))
    if (s.kind == kind) out.push_back(read_segment_payload(db.store(), s).value());
  return out;
}

// The op byte and schema version of a version-2 record payload.
inline RecordOp record_op(const std::vector<uint8_t>& payload) {
  return static_cast<RecordOp>(payload.at(10));
}
inline uint32_t record_schema_version(const std::vector<uint8_t>& payload) {
  return payload.at(6) | payload.at(7) << 8 | payload.at(8) << 16 | uint32_t{payload.at(9)} << 24;
}

// The in-memory database opened again from its image.
inline Db reopened(const Db& db) { return Db::open_snapshot_bytes(*db.snapshot_bytes()).value(); }

// The primary keys a non-unique index holds under a key (empty when none).
inline std::vector<KeyBytes> lookup(const Db& db, uint32_t collection_id, std::string_view index,
                                    const ScalarValue& key) {
  const PrimaryKeySet* set =
      non_unique_index_get(db.view().indexes, collection_id, index, scalar_key_bytes(key));
  return set ? std::vector<KeyBytes>(set->begin(), set->end()) : std::vector<KeyBytes>{};
}
inline std::optional<std::string_view> unique_lookup(const Db& db, uint32_t collection_id, std::string_view index,
                                     const ScalarValue& key) {
  return unique_index_get(db.view().indexes, collection_id, index, scalar_key_bytes(key));
}
inline KeyBytes key_of(int64_t id) { return scalar_key_bytes(ScalarValue(id)); }

}  // namespace velmo::testing

#endif  // VELMO_TESTS_CPP_DB_OPS_FIXTURE_H_
