/*
 * Keeps in-memory secondary indexes per collection and index name: a unique index maps key bytes
 * to one primary key, a non-unique one maps key bytes to a set of primary keys. Entries are
 * applied one at a time, each an insert or delete of a key and primary key pair.
 * index_entries_for_row derives those entries for a row from the index definitions. Lookups return
 * pointers into the state, or null when the index or key is absent.
 */
#include "core/index.h"

#include <utility>

namespace velmo {

namespace {

// The key map of one index, created empty when absent.
template <class Map, class Name>
typename Map::mapped_type& key_map(Map& maps, uint32_t collection_id, Name&& name) {
  // Lookup goes through IndexIdRef, so finding an existing index needs no owned string; a name
  // string is built only when the index is first created.
  auto it = maps.find(IndexIdRef{collection_id, name});
  if (it == maps.end())
    it = maps.emplace(IndexId{collection_id, std::string(std::forward<Name>(name))},
                      typename Map::mapped_type{})
             .first;
  return it->second;
}

// E is IndexEntry (moved from) or const IndexEntry& (copied from).
template <class E>
Status apply(IndexState& state, E&& e) {
  // A unique insert of a key already held for the same primary key is a no-op, so replaying an
  // entry twice succeeds; a different primary key is a violation and leaves the map unchanged.
  if (e.kind == IndexKind::Unique) {
    UniqueKeyMap& keys =
        key_map(state.unique_indexes, e.collection_id, std::forward<E>(e).index_name);
    auto it = keys.find(e.key);
    if (e.op == IndexOp::Insert) {
      if (it != keys.end()) {
        if (it->second == e.primary_key) return {};
        return Err(schema_error(SchemaError::Code::UniqueViolation));
      }
      keys.emplace(std::forward<E>(e).key, std::forward<E>(e).primary_key);
    } else if (it != keys.end() && it->second == e.primary_key) {
      keys.erase(it);
    }
    return {};
  }
  NonUniqueKeyMap& keys =
      key_map(state.non_unique_indexes, e.collection_id, std::forward<E>(e).index_name);
  if (e.op == IndexOp::Insert) {
    auto it = keys.find(e.key);
    // Non-unique inserts create the key's set on first use; inserting a primary key already in the
    // set changes nothing.
    if (it == keys.end()) it = keys.emplace(std::forward<E>(e).key, PrimaryKeySet{}).first;
    it->second.insert(std::forward<E>(e).primary_key);
    return {};
  }
  auto it = keys.find(e.key);
  if (it == keys.end()) return {};
  it->second.erase(e.primary_key);
  // Empty sets are erased so that a key with no rows is absent and lookups return null for it.
  if (it->second.empty()) keys.erase(it);
  return {};
}

// Returns a pointer to the value stored for key in the named index, or null when either is
// missing; the pointer refers into the map itself.
template <class Map>
const typename Map::mapped_type::mapped_type* lookup(const Map& maps, uint32_t collection_id,
                                                     std::string_view index_name,
                                                     std::string_view key) {
  auto index = maps.find(IndexIdRef{collection_id, index_name});
  if (index == maps.end()) return nullptr;
  auto it = index->second.find(key);
  return it == index->second.end() ? nullptr : &it->second;
}

}  // namespace

Status apply_index_entry(IndexState& state, IndexEntry&& entry) {
  return apply(state, std::move(entry));
}

Status apply_index_entry(IndexState& state, const IndexEntry& entry) { return apply(state, entry); }

const KeyBytes* unique_index_get(const IndexState& state, uint32_t collection_id,
                                 std::string_view index_name, std::string_view key) {
  return lookup(state.unique_indexes, collection_id, index_name, key);
}

const PrimaryKeySet* non_unique_index_get(const IndexState& state, uint32_t collection_id,
                                          std::string_view index_name, std::string_view key) {
  return lookup(state.non_unique_indexes, collection_id, index_name, key);
}

// Removes the named index from both maps; a name absent from either is ignored.
void drop_index(IndexState& state, uint32_t collection_id, std::string_view index_name) {
  IndexIdRef id{collection_id, index_name};
  if (auto it = state.unique_indexes.find(id); it != state.unique_indexes.end())
    state.unique_indexes.erase(it);
  if (auto it = state.non_unique_indexes.find(id); it != state.non_unique_indexes.end())
    state.non_unique_indexes.erase(it);
}

std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                              std::span<const IndexDef> indexes,
                                              const ScalarValue& primary_key, const Row& row,
                                              IndexOp op) {
  std::vector<IndexEntry> out;
  if (indexes.empty()) return out;
  // The primary key's bytes are computed once and copied into every entry.
  KeyBytes pk = scalar_key_bytes(primary_key);
  for (const IndexDef& def : indexes) {
    std::optional<ScalarValue> v = scalar_at_path(row, def.path);
    // Indexes whose path yields no scalar in this row get no entry.
    if (!v) continue;
    out.push_back(IndexEntry{collection_id, def.name, def.kind, op, scalar_key_bytes(*v), pk});
  }
  return out;
}

std::vector<IndexEntry> index_delete_entries_for_row(uint32_t collection_id,
                                                     std::span<const IndexDef> indexes,
                                                     const ScalarValue& primary_key,
                                                     const Row& row) {
  return index_entries_for_row(collection_id, indexes, primary_key, row, IndexOp::Delete);
}

}  // namespace velmo
