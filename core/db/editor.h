// Every change to a Db's state goes through a StateEditor. Inside a
// transaction it logs what each change replaces, so that rollback (or a
// failed commit) restores the committed state; outside one it changes the
// committed state directly.
#ifndef VELMO_CORE_DB_EDITOR_H_
#define VELMO_CORE_DB_EDITOR_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "core/catalog/catalog.h"
#include "core/db/state.h"
#include "core/db/txn.h"
#include "core/index/index.h"

namespace velmo {

class StateEditor {
 public:
  // txn: the open transaction, or null for changes to the committed state.
  StateEditor(DbState& state, TxnState* txn) : state_(state), txn_(txn) {}

  const DbState& state() const { return state_; }

  // One row write of collection `info` (as the current view holds it):
  // stores the row under the key (which must be the row's own key), or removes the row there when `row` is
  // null, and applies `changes`, which must be row_write_changes of
  // info.indexes, the row stored there now and `row`. UniqueViolation
  // stops at the clashing change.
  Status write_row(const CollectionInfo& info, KeyBytes key, RowPtr row,
                   std::span<const IndexChange> changes);

  // Stores the row under (collection, its key), replacing any row there.
  void put_row(uint32_t collection_id, RowPtr row);
  // Removes the row under (collection, key); an absent key is no error.
  void erase_row(uint32_t collection_id, const KeyBytes& key);

  // apply_index_entry on the index maps; UniqueViolation changes nothing.
  Status apply_index(const IndexEntry& entry);
  // drop_index on the index maps.
  void drop_index(uint32_t collection_id, std::string_view index_name);

  // apply_catalog_entry on the catalog (the transaction restores the whole
  // catalog it copied at begin).
  Status apply_catalog(CatalogEntry entry);

 private:
  // Logs an index-map change made outside a row write.
  void log_index_undo(std::variant<IndexUndo, DroppedIndexUndo> undo);
  // write_row for a transaction, logging every slot on its own.
  Status write_row_slot_by_slot(const CollectionInfo& info, const KeyBytes& key, RowPtr row,
                                std::span<const IndexChange> changes);

  DbState& state_;
  TxnState* txn_;
};

}  // namespace velmo

#endif  // VELMO_CORE_DB_EDITOR_H_
