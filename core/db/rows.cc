// Insert, get and delete.
#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "absl/container/flat_hash_set.h"

#include "core/db/collection_checks.h"
#include "core/db/db.h"
#include "core/db/rows.h"
#include "core/record/payload.h"
#include "core/record/validation.h"

namespace velmo {

namespace {

// Inserts, reads and deletes rows of a collection. prepare_insert checks the row against the
// collection in the current view, encodes an Insert record and packs the row to keep from that
// record's own bytes. Db::insert and Db::delete_row then follow the same order: derive the index
// changes from the old and new row, log an index batch and the record, and only then apply both
// through the editor. A unique violation or a failed append returns before the editor runs, so the
// view is left as it was. Db::get only reads the view.
bool is_optional(const FieldDef& f) { return f.type.tag == FieldTypeTag::Optional; }

// Fails with UniqueViolation when an Insert change of a unique index names
// a key that another primary key holds in the view.
Status unique_precheck(const IndexState& indexes, uint32_t collection_id,
                       std::span<const IndexChange> changes, std::string_view pk) {
  for (const IndexChange& c : changes) {
    // Only an Insert into a unique index can collide; non-unique indexes and removals are skipped.
    if (c.def->kind != IndexKind::Unique || c.op != IndexOp::Insert) continue;
    auto holder = unique_index_get(indexes, collection_id, c.def->name, c.key);
    // A holder equal to `pk` is the row being replaced keeping its own key, so it is not a
    // violation.
    if (holder && *holder != pk) return Err(schema_error(SchemaError::Code::UniqueViolation));
  }
  return {};
}

// Appends or stages the log entries of one row write: an index batch when
// there are index changes, then the record.
Status log_row_write(Db& db, uint32_t collection_id, std::span<const IndexChange> changes,
                     std::string_view pk, const Bytes& record) {
  Bytes batch;
  std::array<LogEntry, 2> log;
  // `n` counts the filled entries, 1 or 2, and the span passed on covers only those, so a write
  // with no index changes logs the record alone.
  size_t n = 0;
  if (!changes.empty()) {
    batch = encode_index_batch(collection_id, changes, pk);
    log[n++] = {SegmentKind::IndexBatch, batch};
  }
  log[n++] = {SegmentKind::Record, record};
  return db.append_or_stage(std::span<const LogEntry>(log.data(), n));
}

}  // namespace

Result<PreparedInsert> prepare_insert(const DbState& view, uint32_t collection_id, const Row& row,
                                      CurrentShapes& shapes) {
  auto found = find_collection(view, collection_id);
  if (!found) return Err(found.error());
  const CollectionInfo& info = **found;
  // Rows of collections with nested field paths are refused before any other check.
  if (has_nested_field(info.fields)) return Err(DbError(NotImplementedError{}));
  auto primary_def = primary_field(info);
  if (!primary_def) return Err(primary_def.error());
  const FieldDef& primary = **primary_def;
  // The primary field is named by the first element of its path.
  const std::string& primary_name = primary.path.front();
  if (auto st = check_primary_primitive(primary); !st) return Err(st.error());
  const RowValue* primary_value = row.find(primary_name);
  if (!primary_value)
    return Err(DbError(schema_err::with_name(SchemaError::Code::RowMissingPrimaryKey, primary_name)));
  if (auto st = validate_value(std::span<const std::string>(&primary_name, 1), primary.type,
                               primary.constraints, *primary_value);
      !st) {
    return Err(st.error());
  }
  // The whole row is validated only after the primary field has been found and checked.
  if (auto st = validate_row(info.fields, primary_name, row); !st) return Err(st.error());

  // Every field the record holds must be in the row; an absent optional
  // field is stored as Null. A field named twice gets its value once: the
  // later one is Null if optional, else missing.
  std::vector<RecordFieldValue> values;
  values.reserve(info.fields.size());
  absl::flat_hash_set<std::string_view> taken;
  taken.reserve(info.fields.size());
  // Fields that is_record_field rejects for this primary name are left out of the record. Example:
  // optional field "a" listed twice takes the row's value the first time and Null the second; were
  // "a" required, the second listing would fail with RowMissingField.
  for (const FieldDef& f : info.fields) {
    if (!is_record_field(f, primary_name)) continue;
    const std::string& name = f.path.front();
    bool repeated = !taken.insert(name).second;
    const RowValue* value = repeated ? nullptr : row.find(name);
    if (!value && !is_optional(f))
      return Err(DbError(schema_err::with_name(SchemaError::Code::RowMissingField, name)));
    values.push_back({&f, value ? value : &null_row_value()});
  }

  PreparedInsert out;
  out.primary = *row_value_as_scalar(*primary_value);
  auto record = encode_record_payload(collection_id, info.schema_version, RecordOp::Insert,
                                      out.primary, primary, values);
  if (!record) return Err(record.error());
  out.record = std::move(*record);

  // The stored row is the record without its header and value count.
  std::span<const uint8_t> bytes(out.record);
  // The record's key starts at kRecordKeyOffset; skipping one packed value of the primary type
  // gives its length.
  ByteReader key_reader(bytes.subspan(kRecordKeyOffset));
  skip_packed_value(key_reader, primary.type);
  size_t key_len = key_reader.position();
  // The values start after the key and 4 more bytes. Example: key_len 5 gives the key bytes
  // [kRecordKeyOffset, +5) and the values from kRecordKeyOffset + 9 to the end.
  out.stored_row = PackedRow::make(shapes.get(view.catalog, info, primary_name),
                                   bytes.subspan(kRecordKeyOffset, key_len),
                                   bytes.subspan(kRecordKeyOffset + key_len + 4));
  out.info = &info;
  out.key = scalar_key_bytes(out.primary);
  return out;
}

Status Db::insert(uint32_t collection_id, Row row) {
  // A failure here stops the insert before the row is even checked.
  if (auto st = raise_header_minor5(); !st) return st;
  auto prepared = prepare_insert(view(), collection_id, row, shapes_);
  if (!prepared) return Err(prepared.error());
  PreparedInsert& p = *prepared;

  const RowPtr* old = view().latest_rows.find(collection_id, p.key);
  // The record was encoded as Insert; the op byte is overwritten in place when the key already
  // holds a row, so the bytes logged say Replace.
  if (old) p.record[kRecordOpOffset] = static_cast<uint8_t>(RecordOp::Replace);
  // Comparing the old row (or none) with the new one yields the index entries to remove and to
  // add.
  std::vector<IndexChange> changes =
      row_write_changes(p.info->indexes, old ? old->get() : nullptr, p.stored_row.get());
  // The pre-check runs before logging, so a write that would break a unique index is never
  // appended or staged.
  if (auto st = unique_precheck(view().indexes, collection_id, changes, p.key); !st) return st;

  // The log entry comes first; if it fails the state is not touched.
  if (auto st = log_row_write(*this, collection_id, changes, p.key, p.record); !st) return st;
  return edit().write_row(*p.info, std::move(p.key), std::move(p.stored_row), changes);
}

Result<RowPtr> Db::get(uint32_t collection_id, const ScalarValue& key) const {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  auto primary = primary_field(**found);
  if (!primary) return Err(primary.error());
  // A key whose type does not match the primary field fails instead of simply finding nothing.
  if (!key_matches_primary(key, **primary))
    return Err(format_error(FormatError::Code::RecordTypeMismatch));
  const RowPtr* row = view().latest_rows.find(collection_id, scalar_key_bytes(key));
  // An absent key is not an error: it yields a null RowPtr.
  return row ? *row : RowPtr();
}

Status Db::delete_row(uint32_t collection_id, const ScalarValue& key) {
  if (auto st = raise_header_minor5(); !st) return st;
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  const CollectionInfo& info = **found;
  auto primary = primary_field(info);
  if (!primary) return Err(primary.error());
  if (!key_matches_primary(key, **primary))
    return Err(format_error(FormatError::Code::RecordTypeMismatch));
  KeyBytes key_bytes = scalar_key_bytes(key);
  const RowPtr* row = view().latest_rows.find(collection_id, key_bytes);
  // Deleting a key that holds no row succeeds and logs nothing.
  if (!row) return {};

  // With no new row, every index entry of the old row is removed.
  std::vector<IndexChange> changes = row_write_changes(info.indexes, row->get(), nullptr);
  auto record = encode_record_payload(collection_id, info.schema_version, RecordOp::Delete, key,
                                      **primary, {});
  if (!record) return Err(record.error());

  if (auto st = log_row_write(*this, collection_id, changes, key_bytes, *record); !st) return st;
  return edit().write_row(info, std::move(key_bytes), nullptr, changes);
}

}  // namespace velmo
