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
    if (!u.index_existed) {
      maps.erase(it);
      return;
    }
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

}  // namespace

void undo_transaction(TxnState& txn, DbState& state) {
  for (auto it = txn.row_undo.rbegin(); it != txn.row_undo.rend(); ++it) {
    if (it->before) {
      state.latest_rows.put(it->collection_id, std::move(it->key), std::move(it->before));
    } else {
      state.latest_rows.erase(it->collection_id, it->key);
    }
  }
  for (auto it = txn.index_undo.rbegin(); it != txn.index_undo.rend(); ++it) {
    if (auto* slot = std::get_if<IndexUndo>(&*it)) {
      undo_index_slot(*slot, state.indexes);
    } else {
      undo_dropped_index(std::get<DroppedIndexUndo>(*it), state.indexes);
    }
  }
  state.catalog = std::move(txn.catalog_at_begin);
  txn.row_undo.clear();
  txn.index_undo.clear();
}

}  // namespace velmo
