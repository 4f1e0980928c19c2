// How a decoded record becomes the row held in the latest rows.
#ifndef VELMO_CORE_DB_STORED_ROW_H_
#define VELMO_CORE_DB_STORED_ROW_H_

#include <string_view>
#include <vector>

#include "core/db/latest_rows.h"
#include "core/record/payload.h"
#include "core/record/row_value.h"
#include "core/record/schema.h"

namespace velmo {

// The field whose path is exactly the one segment `name`, or null.
const FieldDef* top_level_field(const std::vector<FieldDef>& fields, std::string_view name);

// Whether some field's path has more than one segment.
bool has_nested_field(const std::vector<FieldDef>& fields);

// The record's values plus the primary field mapped to its key.
RowPtr stored_row(DecodedRecord&& record, std::string_view primary_name);

// Replays one decoded record onto the rows: a Delete removes the key, any
// other op stores the row under it.
void apply_decoded_record(LatestRows& rows, uint32_t collection_id, DecodedRecord&& record,
                          std::string_view primary_name);

}  // namespace velmo

#endif  // VELMO_CORE_DB_STORED_ROW_H_
