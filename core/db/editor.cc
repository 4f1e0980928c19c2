#include "core/db/editor.h"

#include <utility>

namespace velmo {

void StateEditor::put_row(uint32_t collection_id, KeyBytes key, RowPtr row) {
  if (!txn_) {
    state_.latest_rows.put(collection_id, std::move(key), std::move(row));
    return;
  }
  KeyBytes undo_key = key;
  RowPtr before = state_.latest_rows.put(collection_id, std::move(key), std::move(row));
  txn_->row_undo.push_back({collection_id, std::move(undo_key), std::move(before)});
}

void StateEditor::erase_row(uint32_t collection_id, const KeyBytes& key) {
  RowPtr before = state_.latest_rows.erase(collection_id, key);
  if (txn_ && before) txn_->row_undo.push_back({collection_id, key, std::move(before)});
}

Status StateEditor::apply_index(const IndexEntry& entry) {
  if (!txn_) return apply_index_entry(state_.indexes, entry);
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
  if (auto st = apply_index_entry(state_.indexes, entry); !st) return st;
  txn_->index_undo.emplace_back(std::move(undo));
  return {};
}

void StateEditor::drop_index(uint32_t collection_id, std::string_view index_name) {
  if (txn_) {
    IndexIdRef ref{collection_id, index_name};
    DroppedIndexUndo undo{IndexId{collection_id, std::string(index_name)}, std::nullopt,
                          std::nullopt};
    auto& unique = state_.indexes.unique_indexes;
    if (auto it = unique.find(ref); it != unique.end()) {
      undo.unique = std::move(it->second);
      unique.erase(it);
    }
    auto& non_unique = state_.indexes.non_unique_indexes;
    if (auto it = non_unique.find(ref); it != non_unique.end()) {
      undo.non_unique = std::move(it->second);
      non_unique.erase(it);
    }
    txn_->index_undo.emplace_back(std::move(undo));
  }
  velmo::drop_index(state_.indexes, collection_id, index_name);
}

Status StateEditor::apply_catalog(CatalogEntry entry) {
  return apply_catalog_entry(state_.catalog, std::move(entry));
}

}  // namespace velmo
