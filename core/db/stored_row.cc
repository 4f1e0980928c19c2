#include "core/db/stored_row.h"

#include <memory>

namespace velmo {

const FieldDef* top_level_field(const std::vector<FieldDef>& fields, std::string_view name) {
  for (const FieldDef& f : fields) {
    if (f.path.size() == 1 && f.path.front() == name) return &f;
  }
  return nullptr;
}

bool has_nested_field(const std::vector<FieldDef>& fields) {
  for (const FieldDef& f : fields) {
    if (f.path.size() > 1) return true;
  }
  return false;
}

RowPtr stored_row(DecodedRecord&& record, std::string_view primary_name) {
  Row row = std::move(record.values);
  row.reserve(row.size() + 1);  // exactly: growing by one would double the entries
  row.set(std::string(primary_name), RowValue(std::move(record.primary_key)));
  return std::make_shared<const Row>(std::move(row));
}

void apply_decoded_record(LatestRows& rows, uint32_t collection_id, DecodedRecord&& record,
                          std::string_view primary_name) {
  KeyBytes key = scalar_key_bytes(record.primary_key);
  if (record.op == RecordOp::Delete) {
    rows.erase(collection_id, key);
  } else {
    rows.put(collection_id, std::move(key), stored_row(std::move(record), primary_name));
  }
}

}  // namespace velmo
