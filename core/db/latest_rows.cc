/*
 * Rows sit in a two-level map, from collection id to a hash set of slots found by each row's own
 * key bytes. size_ counts rows across every collection: only a put that finds its key free raises
 * it, and only a successful erase lowers it.
 */
#include "core/db/latest_rows.h"

#include <utility>

namespace velmo {

const RowPtr* LatestRows::find(uint32_t collection_id, std::string_view key) const {
  auto c = rows_.find(collection_id);
  if (c == rows_.end()) return nullptr;
  auto r = c->second.find(key);
  return r == c->second.end() ? nullptr : &r->row;
}

const CollectionRows* LatestRows::collection(uint32_t collection_id) const {
  auto c = rows_.find(collection_id);
  return c == rows_.end() ? nullptr : &c->second;
}

RowPtr LatestRows::put(uint32_t collection_id, RowPtr row) {
  CollectionRows& rows = rows_[collection_id];
  // One probe: a free key takes the row, a held one swaps it in.
  bool fresh = false;
  // The lambda runs only when the key is absent; a held key returns its slot untouched.
  auto it = rows.lazy_emplace(row->key(), [&](const CollectionRows::constructor& make) {
    fresh = true;
    make(RowSlot{std::move(row)});  // the key viewed above stays in place
  });
  if (fresh) {
    ++size_;
    return nullptr;
  }
  // The replacement has the same key, so the slot's hash position stays correct.
  RowPtr old = std::move(it->row);
  it->row = std::move(row);
  return old;
}

RowPtr LatestRows::erase(uint32_t collection_id, std::string_view key) {
  auto c = rows_.find(collection_id);
  if (c == rows_.end()) return nullptr;
  auto r = c->second.find(key);
  if (r == c->second.end()) return nullptr;
  RowPtr old = std::move(r->row);
  c->second.erase(r);
  --size_;
  // An emptied set is removed, so collection() returns null and rows_.size() counts only
  // collections that hold rows.
  if (c->second.empty()) rows_.erase(c);
  return old;
}

bool operator==(const LatestRows& a, const LatestRows& b) {
  if (a.size_ != b.size_ || a.rows_.size() != b.rows_.size()) return false;
  for (const auto& [id, rows] : a.rows_) {
    const CollectionRows* other = b.collection(id);
    if (!other || other->size() != rows.size()) return false;
    for (const RowSlot& slot : rows) {
      auto it = other->find(slot.key());
      if (it == other->end()) return false;
      // Pointer-equal rows skip the comparison by value.
      if (slot.row != it->row && !(*slot.row == *it->row)) return false;
    }
  }
  return true;
}

}  // namespace velmo
