// The one open transaction of a Db. Staged writes change the Db's state in
// place; the transaction keeps what it needs to take them back: the catalog
// as it was at begin and an undo log of the row and index slots it touched.
// Begin, commit and rollback therefore cost what the transaction changed,
// not the size of the database.
//
// A row write (StateEditor::write_row) logs only its row slot: its index
// changes follow from the rows before and after it and the index
// definitions it was made under, so rollback derives them again and takes
// back, newest first, those that changed the maps. Any other index change
// logs the slot it touched.
#ifndef VELMO_CORE_DB_TXN_H_
#define VELMO_CORE_DB_TXN_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/db/state.h"
#include "core/index/index.h"
#include "core/record/scalar.h"
#include "core/storage/append.h"
#include "core/storage/layout.h"

namespace velmo {

// One log entry for Db::append_or_stage: a data kind (CatalogEntry, Record
// or IndexBatch) and its encoded payload.
struct PendingEntry {
  SegmentKind kind;
  Bytes payload;
};

// The row slot (collection, key) as it was before a change: the row, or
// null. For a row write, also the collection as the write saw it (whose
// index definitions it followed) and which of its index changes, in
// row_write_changes order, changed the maps; null for a bare row change.
struct RowUndo {
  uint32_t collection_id;
  KeyBytes key;
  RowPtr before;
  const CollectionInfo* written_under = nullptr;
  uint64_t changed = 0;  // bit i: change i changed the maps
};

// The most index changes one row write can log as a RowUndo (bits of
// RowUndo::changed); a write with more logs each slot as an IndexUndo.
inline constexpr size_t kMaxRowWriteChanges = 64;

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

// An index-map change outside a row write, and how many row changes were
// logged before it (those after it are taken back first).
struct IndexMapUndo {
  size_t rows_before;
  std::variant<IndexUndo, DroppedIndexUndo> undo;
};

struct TxnState {
  explicit TxnState(uint64_t id) : pending(id), txn_id(id) {}

  FramedTxn pending;  // the staged entries, framed in staging order
  uint64_t txn_id = 0;
  Catalog catalog_at_begin;
  // Every collection a catalog change replaced during the transaction, kept
  // alive for the row writes logged under it.
  std::vector<std::shared_ptr<const CollectionInfo>> replaced_collections;
  // The undo logs, undone together newest first.
  std::deque<RowUndo> row_undo;
  std::vector<IndexMapUndo> index_undo;
};

// Takes every change of the transaction back, newest first, and restores
// the catalog: the state is then the committed state of before the begin.
void undo_transaction(TxnState& txn, DbState& state);

}  // namespace velmo

#endif  // VELMO_CORE_DB_TXN_H_
