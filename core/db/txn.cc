/*
 * Rolls back the open transaction. Index-map undo entries are walked newest first; before each
 * one, the row changes logged after it are undone, so rows and index slots come back in the
 * reverse of the order they changed. The leftover row changes follow, then the catalog at begin is
 * put back and the undo logs are cleared.
 */
#include "core/db/txn.h"

#include <utility>

namespace velmo {

namespace {

void undo_index_slot(IndexUndo& u, IndexState& indexes) {
  IndexIdRef ref{u.index.collection_id, u.index.name};
  if (u.kind == IndexKind::Unique) {
    auto& maps = indexes.unique_indexes;
    auto it = maps.find(ref);
    if (it == maps.end()) return;
    // The index was created inside the transaction, so its whole key map goes.
    if (!u.index_existed) {
      maps.erase(it);
      return;
    }
    // Restore the primary key held under the key, or remove the key if it had none.
    if (u.unique_before) {
      it->second.insert_or_assign(std::move(u.key), std::move(*u.unique_before));
    } else {
      it->second.erase(u.key);
    }
    return;
  }
  auto& maps = indexes.non_unique_indexes;
  auto it = maps.find(ref);
  if (it == maps.end()) return;
  if (!u.index_existed) {
    maps.erase(it);
    return;
  }
  // Put `primary_key` back into the key's set, or take it out and drop a set left empty.
  if (u.member_before) {
    it->second[std::move(u.key)].insert(std::move(u.primary_key));
  } else if (auto k = it->second.find(u.key); k != it->second.end()) {
    k->second.erase(u.primary_key);
    if (k->second.empty()) it->second.erase(k);
  }
}

void undo_dropped_index(DroppedIndexUndo& u, IndexState& indexes) {
  if (u.unique) indexes.unique_indexes.insert_or_assign(u.index, std::move(*u.unique));
  if (u.non_unique) indexes.non_unique_indexes.insert_or_assign(u.index, std::move(*u.non_unique));
}

// The row slot as it is now holds what the logged change left there.
void undo_row(RowUndo& u, DbState& state) {
  // The index changes are derived again from the row before and the row now, under the definitions
  // the write used; only those with their bit set are reverted, newest first. Example: changed
  // 0b101 reverts change 2, then change 0.
  if (u.written_under && u.changed) {
    const RowPtr* after = state.latest_rows.find(u.collection_id, u.key);
    std::vector<IndexChange> changes = row_write_changes(
        u.written_under->indexes, u.before.get(), after ? after->get() : nullptr);
    for (size_t i = changes.size(); i-- > 0;) {
      if (u.changed >> i & 1) revert_index_change(state.indexes, u.collection_id, changes[i], u.key);
    }
  }
  if (u.before) {
    state.latest_rows.put(u.collection_id, std::move(u.before));
  } else {
    state.latest_rows.erase(u.collection_id, u.key);
  }
}

}  // namespace

void undo_transaction(TxnState& txn, DbState& state) {
  size_t rows = txn.row_undo.size();
  for (auto it = txn.index_undo.rbegin(); it != txn.index_undo.rend(); ++it) {
    while (rows > it->rows_before) undo_row(txn.row_undo[--rows], state);
    if (auto* slot = std::get_if<IndexUndo>(&it->undo)) {
      undo_index_slot(*slot, state.indexes);
    } else {
      undo_dropped_index(std::get<DroppedIndexUndo>(it->undo), state.indexes);
    }
  }
  while (rows > 0) undo_row(txn.row_undo[--rows], state);
  state.catalog = std::move(txn.catalog_at_begin);
  txn.row_undo.clear();
  txn.index_undo.clear();
  txn.replaced_collections.clear();
}

}  // namespace velmo
