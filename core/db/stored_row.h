// How a record payload becomes the row held in the latest rows.
#ifndef VELMO_CORE_DB_STORED_ROW_H_
#define VELMO_CORE_DB_STORED_ROW_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "core/catalog/catalog.h"
#include "core/db/latest_rows.h"
#include "core/error.h"
#include "core/record/packed_row.h"
#include "core/record/payload.h"
#include "core/record/schema.h"

namespace velmo {

// The field whose path is exactly the one segment `name`, or null.
const FieldDef* top_level_field(const std::vector<FieldDef>& fields, std::string_view name);

// Whether some field's path has more than one segment.
bool has_nested_field(const std::vector<FieldDef>& fields);

// One shape per field list, for a run of records read against lists that
// stay where they are, unchanged, while the cache is in use (a replay).
class ShapesByFields {
 public:
  RowShapeRef get(const std::vector<FieldDef>& fields, std::string_view primary_name);

  // What reading a record against the list needs first, found once per list:
  // whether some field's path is nested, and top_level_field of the name.
  struct Layout {
    bool nested = false;
    const FieldDef* primary = nullptr;
  };
  const Layout& layout(const std::vector<FieldDef>& fields, const std::string& primary_name);

 private:
  absl::flat_hash_map<const std::vector<FieldDef>*, RowShapeRef> shapes_;
  struct NamedLayout {
    std::string primary_name;
    Layout layout;
  };
  absl::flat_hash_map<const std::vector<FieldDef>*, NamedLayout> layouts_;
};

// The shape of each collection's current fields, for the rows written now.
// An entry holds the collection object it was made for and serves while the
// catalog still holds that very object.
class CurrentShapes {
 public:
  RowShapeRef get(const Catalog& catalog, const CollectionInfo& info,
                  std::string_view primary_name);

 private:
  struct Entry {
    std::shared_ptr<const CollectionInfo> info;
    RowShapeRef shape;
  };
  absl::flat_hash_map<uint32_t, Entry> by_id_;
};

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
