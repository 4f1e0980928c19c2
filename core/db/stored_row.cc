/*
 * Turns one record payload into a StoredRecord and applies it to the latest rows. The packed row
 * reuses the payload's key and value bytes under the shape of the field list; applying either
 * erases the key or puts the row.
 */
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
  out.collection_id = view->collection_id;
  out.schema_version = view->schema_version;
  out.op = view->op;
  out.key = scalar_key_bytes(view->primary_key);
  // A Delete carries no values, so its row stays null.
  if (view->op != RecordOp::Delete)
    out.row = PackedRow::make(shapes.get(fields, primary_name), view->key_bytes, view->values);
  return out;
}

void apply_stored_record(LatestRows& rows, StoredRecord&& record) {
  if (record.op == RecordOp::Delete) {
    rows.erase(record.collection_id, record.key);
  } else {
    // put gets no key here; the row carries its own key bytes.
    rows.put(record.collection_id, std::move(record.row));
  }
}

}  // namespace velmo
