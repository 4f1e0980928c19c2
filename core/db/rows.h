// The pure first half of an insert: checks and validates a row against its
// collection in a given state and computes everything the write needs.
#ifndef VELMO_CORE_DB_ROWS_H_
#define VELMO_CORE_DB_ROWS_H_

#include <cstdint>
#include <vector>

#include "core/db/shape_cache.h"
#include "core/db/state.h"
#include "core/error.h"
#include "core/index/index.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace velmo {

struct PreparedInsert {
  const CollectionInfo* info;  // the collection in the view
  Bytes record;                // RecordPayload, written with RecordOp Insert
  KeyBytes key;                // scalar_key_bytes of the primary value
  ScalarValue primary;         // the primary value
  RowPtr stored_row;           // the row to keep: the record's key and values
};

// Checks, in order: the collection exists, all its fields are top-level, it
// has a primary field defined at top level whose type is primitive, the row
// holds the primary field, the primary value validates, the row validates.
// Then encodes the record; the stored row keeps its bytes, under the shape
// `shapes` gives for the collection.
Result<PreparedInsert> prepare_insert(const DbState& view, uint32_t collection_id, const Row& row,
                                      CurrentShapes& shapes);

}  // namespace velmo

#endif  // VELMO_CORE_DB_ROWS_H_
