/*
 * Implements UniqueKeyMap's out-of-line members over a table of pointers to heap blocks.
 * Entry::make builds each block as an Entry header holding the two lengths, followed by the key
 * bytes and then the primary-key bytes. clear, both erase forms and insert_or_assign free the
 * blocks they take out of the table. The copy constructor builds new blocks rather than sharing
 * the source's.
 */
#include "core/index/unique_map.h"

#include <new>

namespace velmo {

UniqueKeyMap::Entry* UniqueKeyMap::Entry::make(std::string_view key, std::string_view pk) {
  // For key "ab" and primary key "xyz" the block is sizeof(Entry) + 5 bytes, and pk() reads from 2
  // bytes past the header's end.
  char* block = new char[sizeof(Entry) + key.size() + pk.size()];
  auto* e = new (block) Entry();
  e->key_len_ = static_cast<uint32_t>(key.size());
  e->pk_len_ = static_cast<uint32_t>(pk.size());
  char* bytes = block + sizeof(Entry);
  if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
  if (!pk.empty()) std::memcpy(bytes + key.size(), pk.data(), pk.size());
  return e;
}

UniqueKeyMap::UniqueKeyMap(const UniqueKeyMap& o) {
  table_.reserve(o.size());
  for (const Entry* e : o.table_) table_.insert(Entry::make(e->key(), e->pk()));
}

void UniqueKeyMap::clear() {
  for (const Entry* e : table_) Entry::destroy(e);
  table_.clear();
}

std::pair<std::string_view, bool> UniqueKeyMap::try_insert(std::string_view key,
                                                           std::string_view pk) {
  // One probe: the block is made only when the key was free.
  bool fresh = false;
  auto it = table_.lazy_emplace(key, [&](const Table::constructor& make) {
    fresh = true;
    make(Entry::make(key, pk));
  });
  // When the key was already taken, this view is the primary key already stored there, not pk.
  return {(*it)->pk(), fresh};
}

void UniqueKeyMap::insert_or_assign(std::string_view key, std::string_view pk) {
  auto it = table_.find(key);
  if (it == table_.end()) {
    table_.insert(Entry::make(key, pk));
    return;
  }
  // The new block has the same key, so its slot stays where it is.
  const Entry* old = *it;
  const_cast<const Entry*&>(*it) = Entry::make(key, pk);
  Entry::destroy(old);
}

void UniqueKeyMap::erase(const_iterator it) {
  const Entry* e = *it.it_;
  table_.erase(it.it_);
  Entry::destroy(e);
}

size_t UniqueKeyMap::erase(std::string_view key) {
  auto it = table_.find(key);
  if (it == table_.end()) return 0;
  erase(const_iterator(it));
  return 1;
}

// Sizes are compared first, so finding each of a's pairs in b also shows b has no extra pair;
// iteration order plays no part.
bool operator==(const UniqueKeyMap& a, const UniqueKeyMap& b) {
  if (a.size() != b.size()) return false;
  for (const UniqueKeyMap::Entry* e : a.table_) {
    auto it = b.table_.find(e->key());
    if (it == b.table_.end() || (*it)->pk() != e->pk()) return false;
  }
  return true;
}

}  // namespace velmo
