// Insert, get and delete.
#include <memory>
#include <span>
#include <utility>

#include "core/db/collection_checks.h"
#include "core/db/db.h"
#include "core/db/rows.h"
#include "core/db/stored_row.h"
#include "core/record/payload.h"
#include "core/validation.h"

namespace velmo {

namespace {

// Where the op byte sits in a version-2 record payload.
constexpr size_t kRecordOpOffset = 10;

constexpr const char* kPrimaryNotPrimitive =
    "primary key field must use a primitive type (not optional/list/object/enum)";

const RowValue& null_value() {
  static const RowValue* v = new RowValue();
  return *v;
}

bool is_optional(const FieldDef& f) { return f.type.tag == FieldTypeTag::Optional; }

// Whether a field of that name is in the list already.
bool named_before(std::span<const RecordFieldValue> values, std::string_view name) {
  for (const RecordFieldValue& v : values)
    if (v.field->path.front() == name) return true;
  return false;
}

// Fails with UniqueViolation when an Insert entry of a unique index names a
// key that another primary key holds in the view.
Status unique_precheck(const IndexState& indexes, std::span<const IndexEntry> entries) {
  for (const IndexEntry& e : entries) {
    if (e.kind != IndexKind::Unique || e.op != IndexOp::Insert) continue;
    const KeyBytes* holder = unique_index_get(indexes, e.collection_id, e.index_name, e.key);
    if (holder && *holder != e.primary_key)
      return Err(schema_error(SchemaError::Code::UniqueViolation));
  }
  return {};
}

// The log entries of one row write: an index batch when there are index
// changes, then the record.
std::vector<PendingEntry> row_write_entries(std::span<const IndexEntry> index_entries,
                                            Bytes record) {
  std::vector<PendingEntry> out;
  out.reserve(2);
  if (!index_entries.empty())
    out.push_back({SegmentKind::IndexBatch, encode_index_batch(index_entries)});
  out.push_back({SegmentKind::Record, std::move(record)});
  return out;
}

}  // namespace

Result<PreparedInsert> prepare_insert(const DbState& view, uint32_t collection_id, Row row) {
  auto found = find_collection(view, collection_id);
  if (!found) return Err(found.error());
  const CollectionInfo& info = **found;
  if (has_nested_field(info.fields)) return Err(DbError(NotImplementedError{}));
  auto primary_def = primary_field(info);
  if (!primary_def) return Err(primary_def.error());
  const FieldDef& primary = **primary_def;
  const std::string& primary_name = primary.path.front();
  if (!primary.type.is_primitive())
    return Err(DbError(ValidationError{{}, kPrimaryNotPrimitive}));
  const RowValue* primary_value = row.find(primary_name);
  if (!primary_value)
    return Err(DbError(schema_err::with_name(SchemaError::Code::RowMissingPrimaryKey, primary_name)));
  if (auto st = validate_value(std::span<const std::string>(&primary_name, 1), primary.type,
                               primary.constraints, *primary_value);
      !st) {
    return Err(st.error());
  }
  if (auto st = validate_row(info.fields, primary_name, row); !st) return Err(st.error());

  // Every field the record holds must be in the row; an absent optional
  // field is stored as Null. A field named twice gets its value once: the
  // later one is Null if optional, else missing. Values are pointed to once
  // the row no longer changes shape.
  std::vector<RecordFieldValue> values;
  values.reserve(info.fields.size());
  for (const FieldDef& f : info.fields) {
    if (f.path.front() == primary_name) continue;
    const std::string& name = f.path.front();
    bool repeated = named_before(values, name);
    if ((repeated || !row.contains(name)) && !is_optional(f))
      return Err(DbError(schema_err::with_name(SchemaError::Code::RowMissingField, name)));
    if (!repeated && !row.contains(name)) row.set(name, RowValue());
    values.push_back({&f, repeated ? &null_value() : nullptr});
  }
  for (RecordFieldValue& v : values)
    if (!v.value) v.value = row.find(v.field->path.front());

  PreparedInsert out;
  out.primary = *row_value_as_scalar(*row.find(primary_name));
  auto record = encode_record_payload(collection_id, info.schema_version, RecordOp::Insert,
                                      out.primary, primary, values);
  if (!record) return Err(record.error());
  out.record = std::move(*record);
  for (const RecordFieldValue& v : values)
    if (v.value == &null_value()) row.set(v.field->path.front(), RowValue());

  out.index_entries =
      index_entries_for_row(collection_id, info.indexes, out.primary, row, IndexOp::Insert);
  out.key = scalar_key_bytes(out.primary);
  out.stored_row = std::make_shared<const Row>(std::move(row));
  return out;
}

Status Db::insert(uint32_t collection_id, Row row) {
  if (auto st = raise_header_minor5(); !st) return st;
  auto prepared = prepare_insert(view(), collection_id, std::move(row));
  if (!prepared) return Err(prepared.error());
  PreparedInsert& p = *prepared;

  std::vector<IndexEntry> entries;
  if (const RowPtr* old = view().latest_rows.find(collection_id, p.key)) {
    p.record[kRecordOpOffset] = static_cast<uint8_t>(RecordOp::Replace);
    const CollectionInfo& info = *collection_by_id(view().catalog, collection_id);
    entries = index_delete_entries_for_row(collection_id, info.indexes, p.primary, **old);
    entries.insert(entries.end(), std::make_move_iterator(p.index_entries.begin()),
                   std::make_move_iterator(p.index_entries.end()));
  } else {
    entries = std::move(p.index_entries);
  }
  if (auto st = unique_precheck(view().indexes, entries); !st) return st;

  if (auto st = append_or_stage(row_write_entries(entries, std::move(p.record))); !st) return st;
  StateEditor editor = edit();
  editor.put_row(collection_id, std::move(p.key), std::move(p.stored_row));
  for (IndexEntry& e : entries)
    if (auto st = editor.apply_index(e); !st) return st;
  return {};
}

Result<RowPtr> Db::get(uint32_t collection_id, const ScalarValue& key) const {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  auto primary = primary_field(**found);
  if (!primary) return Err(primary.error());
  if (!key_matches_primary(key, **primary))
    return Err(format_error(FormatError::Code::RecordTypeMismatch));
  const RowPtr* row = view().latest_rows.find(collection_id, scalar_key_bytes(key));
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
  if (!row) return {};

  std::vector<IndexEntry> removals =
      index_delete_entries_for_row(collection_id, info.indexes, key, **row);
  auto record = encode_record_payload(collection_id, info.schema_version, RecordOp::Delete, key,
                                      **primary, {});
  if (!record) return Err(record.error());

  if (auto st = append_or_stage(row_write_entries(removals, std::move(*record))); !st) return st;
  StateEditor editor = edit();
  editor.erase_row(collection_id, key_bytes);
  for (IndexEntry& e : removals)
    if (auto st = editor.apply_index(e); !st) return st;
  return {};
}

}  // namespace velmo
