/*
 * Applies row, index and catalog changes to a DbState and, while a transaction is open, logs in
 * the TxnState what each change replaces. A row write logs one RowUndo holding a bitmask of the
 * index changes that took effect. Changes made outside a row write, and large row writes inside a
 * transaction, log one IndexUndo per slot. Each index undo is tagged with the number of row undos
 * logged before it. Outside a transaction nothing is logged.
 */
#include "core/db/editor.h"

#include <utility>

namespace velmo {

Status StateEditor::write_row(const CollectionInfo& info, KeyBytes key, RowPtr row,
                              std::span<const IndexChange> changes) {
  // Larger writes inside a transaction take the per-slot path, whose undo needs no bitmask.
  if (txn_ && changes.size() > kMaxRowWriteChanges)
    return write_row_slot_by_slot(info, key, std::move(row), changes);
  Status status;
  // Bit i: change i changed the maps. Kept only for a transaction's undo,
  // which the test above limits to kMaxRowWriteChanges (64) changes; outside
  // one a write may have any number.
  uint64_t changed = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto applied = apply_index_change(state_.indexes, info.id, changes[i], key);
    if (!applied) {
      status = Err(applied.error());
      break;
    }
    if (txn_ && applied->changed) changed |= uint64_t{1} << i;
    if (applied->created_map && txn_) {
      // Taken back after the row write, which is logged next.
      const IndexDef& def = *changes[i].def;
      log_index_undo(IndexUndo{def.kind, IndexId{info.id, def.name}, {}, {}, std::nullopt,
                               false, false});
    }
  }
  if (!txn_) {
    if (row) {
      state_.latest_rows.put(info.id, std::move(row));
    } else {
      state_.latest_rows.erase(info.id, key);
    }
    return status;
  }
  // The key is moved into the RowUndo here, so the erase below must read it back as undo.key;
  // before receives the row the key held, or null.
  RowUndo undo{info.id, key, nullptr, &info, changed};
  undo.before = row ? state_.latest_rows.put(info.id, std::move(row))
                    : state_.latest_rows.erase(info.id, undo.key);
  txn_->row_undo.push_back(std::move(undo));
  return status;
}

Status StateEditor::write_row_slot_by_slot(const CollectionInfo& info, const KeyBytes& key,
                                           RowPtr row, std::span<const IndexChange> changes) {
  // The row is stored first; a failing index change then returns early, leaving the row stored and
  // the earlier changes applied, each already logged.
  if (row) {
    put_row(info.id, std::move(row));
  } else {
    erase_row(info.id, key);
  }
  for (const IndexChange& c : changes) {
    if (auto st = apply_index(IndexEntry{info.id, c.def->name, c.def->kind, c.op, c.key, key}); !st)
      return st;
  }
  return {};
}

void StateEditor::put_row(uint32_t collection_id, RowPtr row) {
  if (!txn_) {
    state_.latest_rows.put(collection_id, std::move(row));
    return;
  }
  // The key is copied before the row is moved into the map; a null before is logged too, recording
  // that the key held no row.
  KeyBytes undo_key(row->key());
  RowPtr before = state_.latest_rows.put(collection_id, std::move(row));
  txn_->row_undo.push_back({collection_id, std::move(undo_key), std::move(before)});
}

void StateEditor::erase_row(uint32_t collection_id, const KeyBytes& key) {
  RowPtr before = state_.latest_rows.erase(collection_id, key);
  // Nothing is logged when no row was there to remove.
  if (txn_ && before) txn_->row_undo.push_back({collection_id, key, std::move(before)});
}

void StateEditor::log_index_undo(std::variant<IndexUndo, DroppedIndexUndo> undo) {
  txn_->index_undo.push_back(IndexMapUndo{txn_->row_undo.size(), std::move(undo)});
}

Status StateEditor::apply_index(const IndexEntry& entry) {
  if (!txn_) return apply_index_entry(state_.indexes, entry);
  // Records what the slot held before: whether the map existed, which primary key a unique key
  // pointed at, or whether the primary key was in the non-unique set.
  IndexUndo undo{entry.kind, IndexId{entry.collection_id, entry.index_name}, entry.key,
                 entry.primary_key, std::nullopt, false, false};
  IndexIdRef ref{entry.collection_id, entry.index_name};
  if (entry.kind == IndexKind::Unique) {
    const auto& maps = state_.indexes.unique_indexes;
    if (auto it = maps.find(ref); it != maps.end()) {
      undo.index_existed = true;
      if (auto k = it->second.find(entry.key); k != it->second.end()) undo.unique_before = k->second;
    }
  } else {
    const auto& maps = state_.indexes.non_unique_indexes;
    if (auto it = maps.find(ref); it != maps.end()) {
      undo.index_existed = true;
      if (auto k = it->second.find(entry.key); k != it->second.end()) {
        undo.member_before = k->second.contains(entry.primary_key);
      }
    }
  }
  // Logged only after a successful apply, since a UniqueViolation leaves the maps unchanged.
  if (auto st = apply_index_entry(state_.indexes, entry); !st) return st;
  log_index_undo(std::move(undo));
  return {};
}

void StateEditor::drop_index(uint32_t collection_id, std::string_view index_name) {
  if (txn_) {
    IndexIdRef ref{collection_id, index_name};
    DroppedIndexUndo undo{IndexId{collection_id, std::string(index_name)}, std::nullopt,
                          std::nullopt};
    auto& unique = state_.indexes.unique_indexes;
    // The maps are moved, not copied, into the undo and taken out of the state before the shared
    // drop_index runs.
    if (auto it = unique.find(ref); it != unique.end()) {
      undo.unique = std::move(it->second);
      unique.erase(it);
    }
    auto& non_unique = state_.indexes.non_unique_indexes;
    if (auto it = non_unique.find(ref); it != non_unique.end()) {
      undo.non_unique = std::move(it->second);
      non_unique.erase(it);
    }
    log_index_undo(std::move(undo));
  }
  velmo::drop_index(state_.indexes, collection_id, index_name);
}

Status StateEditor::apply_catalog(CatalogEntry entry) {
  std::shared_ptr<const CollectionInfo> replaced;
  // The shared_ptr is kept only when the entry applies. Held by the transaction, it keeps the old
  // CollectionInfo alive, which RowUndo entries reach by plain pointer.
  if (txn_) {
    auto it = state_.catalog.collections.find(entry.id());
    if (it != state_.catalog.collections.end()) replaced = it->second;
  }
  if (auto st = apply_catalog_entry(state_.catalog, std::move(entry)); !st) return st;
  if (replaced) txn_->replaced_collections.push_back(std::move(replaced));
  return {};
}

}  // namespace velmo
