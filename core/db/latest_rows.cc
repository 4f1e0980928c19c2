#include "core/db/latest_rows.h"

namespace velmo {

const RowPtr* LatestRows::find(uint32_t collection_id, const KeyBytes& key) const {
  auto c = rows_.find(collection_id);
  if (c == rows_.end()) return nullptr;
  auto r = c->second.find(key);
  return r == c->second.end() ? nullptr : &r->second;
}

const CollectionRows* LatestRows::collection(uint32_t collection_id) const {
  auto c = rows_.find(collection_id);
  return c == rows_.end() ? nullptr : &c->second;
}

RowPtr LatestRows::put(uint32_t collection_id, KeyBytes key, RowPtr row) {
  auto [it, inserted] = rows_[collection_id].try_emplace(std::move(key), std::move(row));
  if (inserted) {
    ++size_;
    return nullptr;
  }
  // try_emplace left the argument untouched; swap it in.
  RowPtr old = std::move(it->second);
  it->second = std::move(row);
  return old;
}

RowPtr LatestRows::erase(uint32_t collection_id, const KeyBytes& key) {
  auto c = rows_.find(collection_id);
  if (c == rows_.end()) return nullptr;
  auto r = c->second.find(key);
  if (r == c->second.end()) return nullptr;
  RowPtr old = std::move(r->second);
  c->second.erase(r);
  --size_;
  if (c->second.empty()) rows_.erase(c);
  return old;
}

bool operator==(const LatestRows& a, const LatestRows& b) {
  if (a.size_ != b.size_ || a.rows_.size() != b.rows_.size()) return false;
  for (const auto& [id, rows] : a.rows_) {
    const CollectionRows* other = b.collection(id);
    if (!other || other->size() != rows.size()) return false;
    for (const auto& [key, row] : rows) {
      auto it = other->find(key);
      if (it == other->end()) return false;
      if (row != it->second && !(*row == *it->second)) return false;
    }
  }
  return true;
}

}  // namespace velmo
