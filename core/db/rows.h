// The first step of Db::insert: checks a row against its collection in a
// view and builds the record payload and the row to keep. It writes and
// stages nothing and leaves the view as it was; only the shape cache it is
// given may gain an entry. Db::insert then marks the record Replace when the
// key holds a row, derives the index changes, runs the unique pre-check,
// appends or stages the entries and applies them.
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
