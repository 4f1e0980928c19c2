// Minimal engine writes for the engine tests: registration, schema versions,
// row puts and deletes built from encoded catalog entries, index batches and
// records, written through Db::append_or_stage and applied through
// Db::edit() in the order the engine operations use.
#ifndef VELMO_TESTS_CPP_DB_TEST_UTIL_H_
#define VELMO_TESTS_CPP_DB_TEST_UTIL_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/catalog.h"
#include "core/catalog/codec.h"
#include "core/db/db.h"
#include "core/db/stored_row.h"
#include "core/index/index.h"
#include "core/record/payload.h"

namespace velmo::testing {

// Builds a top-level field whose path is the single segment `name`; the last member is left empty.
inline FieldDef field(std::string name, FieldType type) {
  return FieldDef{FieldPath{{std::move(name)}}, std::move(type), {}};
}
inline FieldType prim(FieldTypeTag tag) { return FieldType::primitive(tag); }
// An index over one top-level field.
inline IndexDef index_on(std::string name, std::string field, IndexKind kind) {
  return IndexDef{std::move(name), FieldPath{{std::move(field)}}, kind};
}

// A users collection: id (primary), name, email, optional age; a unique
// index on email and a non-unique one on name.
inline std::vector<FieldDef> user_fields() {
  return {field("id", prim(FieldTypeTag::Int64)), field("name", prim(FieldTypeTag::String)),
          field("email", prim(FieldTypeTag::String)),
          field("age", FieldType::optional(prim(FieldTypeTag::Int64)))};
}
inline std::vector<IndexDef> user_indexes() {
  return {index_on("by_email", "email", IndexKind::Unique),
          index_on("by_name", "name", IndexKind::NonUnique)};
}

// Writes one catalog entry: checked first, then logged, then applied.
inline Status write_catalog_entry(Db& db, CatalogEntry entry) {
  // The entry is checked against the current catalog before anything is logged, so a refused entry
  // leaves both the log and the state untouched.
  if (auto st = check_catalog_entry(db.view().catalog, entry); !st) return st;
  std::vector<PendingEntry> log;
  log.push_back({SegmentKind::CatalogEntry, encode_catalog_entry(entry)});
  // A failure here returns before the state is edited, so the catalog never holds an entry the log
  // lacks.
  if (auto st = db.append_or_stage(std::move(log)); !st) return st;
  return db.edit().apply_catalog(std::move(entry));
}

inline Result<uint32_t> register_collection(Db& db, std::string name, std::vector<FieldDef> fields,
                                            std::vector<IndexDef> indexes,
                                            std::optional<std::string> primary) {
  // The new collection takes the catalog's current next_id and starts at schema version 1.
  uint32_t id = db.view().catalog.next_id;
  CatalogEntry::CreateCollection e{id, std::move(name), 1, std::move(fields), std::move(indexes),
                                   std::move(primary)};
  if (auto st = write_catalog_entry(db, CatalogEntry(std::move(e))); !st) return Err(st.error());
  return id;
}

inline Status new_schema_version(Db& db, uint32_t id, std::vector<FieldDef> fields,
                                 std::vector<IndexDef> indexes) {
  const CollectionInfo* info = collection_by_id(db.view().catalog, id);
  // The version is one past the current one. An unknown id gets 1, and check_catalog_entry then
  // decides whether the entry is accepted.
  uint32_t version = info ? info->schema_version + 1 : 1;
  CatalogEntry::NewSchemaVersion e{id, version, std::move(fields), std::move(indexes)};
  return write_catalog_entry(db, CatalogEntry(std::move(e)));
}

// Logs the index batch (when not empty) and the record, then applies them.
inline Status write_row_change(Db& db, uint32_t id, const KeyBytes& key, RowPtr row,
                               std::vector<IndexEntry> index_entries, Bytes record) {
  std::vector<PendingEntry> log;
  // An empty batch is left out, so a write with no index changes logs only its record.
  if (!index_entries.empty()) {
    log.push_back({SegmentKind::IndexBatch, encode_index_batch(index_entries)});
  }
  log.push_back({SegmentKind::Record, std::move(record)});
  if (auto st = db.append_or_stage(std::move(log)); !st) return st;
  StateEditor edit = db.edit();
  // A null row means a delete: the key is erased instead of a row being put.
  if (row) {
    edit.put_row(id, std::move(row));
  } else {
    edit.erase_row(id, key);
  }
  // Index entries are applied in batch order after the row change, and the first failure is
  // returned at once.
  for (const IndexEntry& e : index_entries) {
    if (auto st = edit.apply_index(e); !st) return st;
  }
  return {};
}

// Stores the row (every top-level field; absent ones as Null) under its key.
inline Status put_row(Db& db, uint32_t id, const Row& given) {
  const CollectionInfo* info = collection_by_id(db.view().catalog, id);
  // Only a known collection with a primary field can take rows.
  if (!info || !info->primary_field) return Err(DbError(NotImplementedError{}));
  const std::string& primary = *info->primary_field;
  const FieldDef* primary_def = top_level_field(info->fields, primary);
  // Precondition: `given` holds the primary field, and its value converts to a scalar.
  ScalarValue pk = *row_value_as_scalar(*given.find(primary));
  Row row;
  row.set(primary, RowValue(pk));
  // The stored row has the primary first, then each non-primary schema field in schema order, with
  // absent ones set to the default RowValue. Names that are not schema fields are dropped.
  for (const FieldDef* f : non_primary_fields(info->fields, primary)) {
    const RowValue* v = given.find(f->path.front());
    row.set(f->path.front(), v ? *v : RowValue());
  }
  KeyBytes key = scalar_key_bytes(pk);
  const RowPtr* old = db.view().latest_rows.find(id, key);
  std::vector<IndexEntry> entries;
  // On a replace, the delete entries for the old row's values come before the inserts for the new
  // one.
  if (old) entries = index_delete_entries_for_row(id, info->indexes, pk, (*old)->decode());
  for (IndexEntry& e : index_entries_for_row(id, info->indexes, pk, row, IndexOp::Insert)) {
    // A unique key may only be held by this same primary key. The old row's entries are not yet
    // removed, so replacing row 1 while keeping its email sees holder = key of 1 and passes, while
    // another row's key is refused.
    if (e.kind == IndexKind::Unique) {
      auto holder =
          unique_index_get(db.view().indexes, id, e.index_name, e.key);
      if (holder && *holder != e.primary_key) {
        return Err(DbError(schema_err::simple(SchemaError::Code::UniqueViolation)));
      }
    }
    entries.push_back(std::move(e));
  }
  auto record = encode_record_payload_from_row(id, info->schema_version,
                                               old ? RecordOp::Replace : RecordOp::Insert, pk,
                                               *primary_def, info->fields, row);
  if (!record) return Err(record.error());
  // The packed form is what latest_rows keeps; the record is what the log keeps.
  auto packed = PackedRow::pack(RowShape::make(info->fields, primary), row);
  if (!packed) return Err(packed.error());
  return write_row_change(db, id, key, std::move(*packed), std::move(entries), std::move(*record));
}

inline Status delete_row(Db& db, uint32_t id, const ScalarValue& pk) {
  const CollectionInfo* info = collection_by_id(db.view().catalog, id);
  if (!info || !info->primary_field) return Err(DbError(NotImplementedError{}));
  KeyBytes key = scalar_key_bytes(pk);
  const RowPtr* old = db.view().latest_rows.find(id, key);
  // Deleting a missing key succeeds and logs nothing.
  if (!old) return {};
  auto entries = index_delete_entries_for_row(id, info->indexes, pk, (*old)->decode());
  const FieldDef* primary_def = top_level_field(info->fields, *info->primary_field);
  auto record = encode_record_payload(id, info->schema_version, RecordOp::Delete, pk,
                                      *primary_def, {});
  if (!record) return Err(record.error());
  return write_row_change(db, id, key, nullptr, std::move(entries), std::move(*record));
}

// Row from name/value pairs.
inline Row make_row(std::vector<std::pair<std::string, RowValue>> items) {
  Row r;
  for (auto& [k, v] : items) r.set(k, std::move(v));
  return r;
}

}  // namespace velmo::testing

#endif  // VELMO_TESTS_CPP_DB_TEST_UTIL_H_
