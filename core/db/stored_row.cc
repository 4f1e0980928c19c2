#include "core/db/stored_row.h"

#include <utility>

namespace velmo {

Result<StoredRecord> read_stored_record(std::span<const uint8_t> payload,
                                        const std::vector<FieldDef>& fields,
                                        const FieldDef& primary_def, ShapesByFields& shapes) {
  const std::string& primary_name = primary_def.path.front();
  auto view = view_record_payload(payload, fields, primary_name, primary_def);
  if (!view) return Err(std::move(view.error()));
  StoredRecord out;
  if (*view) {
    RecordView& v = **view;
    out.collection_id = v.collection_id;
    out.schema_version = v.schema_version;
    out.op = v.op;
    out.key = scalar_key_bytes(v.primary_key);
    if (v.op != RecordOp::Delete)
      out.row = PackedRow::make(shapes.get(fields, primary_name), v.key_bytes, v.values);
    return out;
  }
  // An older payload version: decode it and store its values anew.
  auto record = decode_record_payload(payload, fields, primary_name, primary_def);
  if (!record) return Err(std::move(record.error()));
  out.collection_id = record->collection_id;
  out.schema_version = record->schema_version;
  out.op = record->op;
  out.key = scalar_key_bytes(record->primary_key);
  if (record->op != RecordOp::Delete) {
    Row row = std::move(record->values);
    row.set(primary_name, RowValue(std::move(record->primary_key)));
    auto packed = PackedRow::pack(shapes.get(fields, primary_name), row);
    if (!packed) return Err(std::move(packed.error()));
    out.row = std::move(*packed);
  }
  return out;
}

void apply_stored_record(LatestRows& rows, StoredRecord&& record) {
  if (record.op == RecordOp::Delete) {
    rows.erase(record.collection_id, record.key);
  } else {
    rows.put(record.collection_id, std::move(record.row));
  }
}

}  // namespace velmo
