// How a record payload becomes the row held in the latest rows.
#ifndef VELMO_CORE_DB_STORED_ROW_H_
#define VELMO_CORE_DB_STORED_ROW_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/latest_rows.h"
#include "core/db/shape_cache.h"
#include "core/error.h"
#include "core/record/packed_row.h"
#include "core/record/payload.h"
#include "core/record/schema.h"

namespace velmo {

// One record payload, read for the latest rows.
struct StoredRecord {
  uint32_t collection_id = 0;
  uint32_t schema_version = 0;
  RecordOp op = RecordOp::Insert;
  KeyBytes key;  // scalar_key_bytes of the primary key
  RowPtr row;    // null for a Delete
};

// Reads the payload against the fields with exactly the faults of
// decode_record_payload. The row keeps the payload's key and value bytes.
Result<StoredRecord> read_stored_record(std::span<const uint8_t> payload,
                                        const std::vector<FieldDef>& fields,
                                        const FieldDef& primary_def, ShapesByFields& shapes);

// A Delete removes the key; any other op stores the row under it.
void apply_stored_record(LatestRows& rows, StoredRecord&& record);

}  // namespace velmo

#endif  // VELMO_CORE_DB_STORED_ROW_H_
