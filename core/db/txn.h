// The one open transaction of a Db. Staged writes change the Db's state in
// place; the transaction keeps what it needs to take them back: the catalog
// as it was at begin and an undo log of the row and index slots it touched.
// Begin, commit and rollback therefore cost what the transaction changed,
// not the size of the database.
#ifndef VELMO_CORE_DB_TXN_H_
#define VELMO_CORE_DB_TXN_H_

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/db/state.h"
#include "core/index.h"
#include "core/record/scalar.h"
#include "core/storage/layout.h"

namespace velmo {

// One staged log entry: a data kind (CatalogEntry, Record or IndexBatch) and
// its encoded payload.
struct PendingEntry {
  SegmentKind kind;
  Bytes payload;
};

// The row slot (collection, key) as it was before a change: the row, or null.
struct RowUndo {
  uint32_t collection_id;
  KeyBytes key;
  RowPtr before;
};

// One index slot as it was before a change. Unique: the primary key stored
// under the key (none when absent). Non-unique: whether `primary_key` was in
// the key's set. `index_existed`: whether the index had a key map at all.
struct IndexUndo {
  IndexKind kind;
  IndexId index;
  KeyBytes key;
  KeyBytes primary_key;
  std::optional<KeyBytes> unique_before;
  bool member_before = false;
  bool index_existed = false;
};

// A whole index removed by drop_index, put back as it was.
struct DroppedIndexUndo {
  IndexId index;
  std::optional<UniqueKeyMap> unique;
  std::optional<NonUniqueKeyMap> non_unique;
};

struct TxnState {
  std::vector<PendingEntry> pending;  // in staging order
  uint64_t txn_id = 0;
  Catalog catalog_at_begin;
  // Undo logs, each undone newest first. Rows and indexes are independent.
  std::vector<RowUndo> row_undo;
  std::vector<std::variant<IndexUndo, DroppedIndexUndo>> index_undo;
};

// Takes every change of the transaction back, newest first, and restores
// the catalog: the state is then the committed state of before the begin.
void undo_transaction(TxnState& txn, DbState& state);

}  // namespace velmo

#endif  // VELMO_CORE_DB_TXN_H_
