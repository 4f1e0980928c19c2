/*
 * Keeps the in-memory secondary index state and changes it in steps that report what they did, so
 * that a caller can undo them. Row writes are turned into IndexChange lists, with deletes for the
 * old row followed by inserts for the new. apply_index_change applies one change and tells whether
 * the map was created and whether anything changed; revert_index_change applies the inverse
 * operation. Unique indexes map key bytes to one primary key and refuse a second; non-unique ones
 * map key bytes to a set. The IndexEntry overloads apply stored entries without undo information.
 */
#include "core/index/index.h"

#include <utility>

namespace velmo {

namespace {

// kUnchanged: the map already held the requested state; kChanged: it was modified; kClash: a
// unique key is held by another primary key.
enum class Outcome { kUnchanged, kChanged, kClash };

// The key map of one index, created empty when absent (`created` says so).
template <class Map>
typename Map::mapped_type& key_map(Map& maps, uint32_t collection_id, std::string_view name,
                                   bool& created) {
  auto it = maps.find(IndexIdRef{collection_id, name});
  // created is true even when the operation then leaves the new map empty, for example a delete
  // against an index never seen before.
  created = it == maps.end();
  if (created)
    it = maps.emplace(IndexId{collection_id, std::string(name)}, typename Map::mapped_type{}).first;
  return it->second;
}

// K and P are KeyBytes, const KeyBytes& or std::string_view; the maps keep
// copies of their bytes.
template <class K, class P>
Outcome apply_unique(UniqueKeyMap& keys, IndexOp op, K&& key, P&& pk) {
  if (op == IndexOp::Insert) {
    // One search both probes and inserts; held is the primary key stored for the key, whether it
    // was just added or already there.
    auto [held, fresh] = keys.try_insert(std::string_view(key), std::string_view(pk));
    if (fresh) return Outcome::kChanged;
    // The same pair again is kUnchanged, so re-applying an insert is harmless; another primary key
    // is a clash and nothing is written.
    return held == std::string_view(pk) ? Outcome::kUnchanged : Outcome::kClash;
  }
  auto it = keys.find(std::string_view(key));
  // A delete removes the key only while it still maps to this primary key.
  if (it == keys.end() || it->second != std::string_view(pk)) return Outcome::kUnchanged;
  keys.erase(it);
  return Outcome::kChanged;
}

template <class K, class P>
Outcome apply_non_unique(NonUniqueKeyMap& keys, IndexOp op, K&& key, P&& pk) {
  auto it = keys.find(std::string_view(key));
  if (op == IndexOp::Insert) {
    if (it == keys.end()) it = keys.try_emplace(std::string_view(key)).first;
    // lower_bound shows both whether pk is present and where it would go, so emplace_hint inserts
    // without a second search.
    auto at = it->second.lower_bound(pk);
    if (at != it->second.end() && *at == pk) return Outcome::kUnchanged;
    it->second.emplace_hint(at, std::forward<P>(pk));
    return Outcome::kChanged;
  }
  if (it == keys.end()) return Outcome::kUnchanged;
  auto at = it->second.find(pk);
  if (at == it->second.end()) return Outcome::kUnchanged;
  it->second.erase(at);
  // A key whose set became empty is erased, so lookups find nothing for it.
  if (it->second.empty()) keys.erase(it);
  return Outcome::kChanged;
}

template <class K, class P>
Outcome apply(IndexState& state, uint32_t collection_id, std::string_view name, IndexKind kind,
              IndexOp op, K&& key, P&& pk, bool& created) {
  if (kind == IndexKind::Unique) {
    return apply_unique(key_map(state.unique_indexes, collection_id, name, created), op,
                        std::forward<K>(key), std::forward<P>(pk));
  }
  return apply_non_unique(key_map(state.non_unique_indexes, collection_id, name, created), op,
                          std::forward<K>(key), std::forward<P>(pk));
}

// Only a clash is an error; unchanged and changed both succeed.
Status status_of(Outcome o) {
  if (o == Outcome::kClash) return Err(schema_error(SchemaError::Code::UniqueViolation));
  return {};
}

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
  // created is discarded here; entries are applied without undo information.
  bool created;
  return status_of(apply(state, entry.collection_id, entry.index_name, entry.kind, entry.op,
                         std::move(entry.key), std::move(entry.primary_key), created));
}

Status apply_index_entry(IndexState& state, const IndexEntry& entry) {
  bool created;
  return status_of(apply(state, entry.collection_id, entry.index_name, entry.kind, entry.op,
                         entry.key, entry.primary_key, created));
}

Status apply_index_entry(IndexState& state, const IndexEntryRef& entry) {
  bool created;
  return status_of(apply(state, entry.collection_id, entry.index_name, entry.kind, entry.op,
                         entry.key, entry.primary_key, created));
}

Result<ChangeApplied> apply_index_change(IndexState& state, uint32_t collection_id,
                                         const IndexChange& change, std::string_view pk) {
  ChangeApplied out;
  // Example: inserting key k for pk p into a unique index lacking k gives changed true, and the
  // same insert again gives changed false; created_map is true only if this call made the index's
  // map.
  Outcome o = apply(state, collection_id, change.def->name, change.def->kind, change.op,
                    change.key, pk, out.created_map);
  if (o == Outcome::kClash) return Err(schema_error(SchemaError::Code::UniqueViolation));
  out.changed = o == Outcome::kChanged;
  return out;
}

void revert_index_change(IndexState& state, uint32_t collection_id, const IndexChange& change,
                         std::string_view pk) {
  // Applies the opposite operation with the same key and pk and ignores its outcome. Reverting an
  // insert of k for p deletes k only if it still maps to p, and reverting a delete re-inserts it.
  // A map created by the change is not removed here.
  IndexOp inverse = change.op == IndexOp::Insert ? IndexOp::Delete : IndexOp::Insert;
  bool created;
  apply(state, collection_id, change.def->name, change.def->kind, inverse, change.key, pk,
        created);
}

// The returned view refers to the primary key held in the map, so it stays valid only while that
// entry is unchanged.
std::optional<std::string_view> unique_index_get(const IndexState& state, uint32_t collection_id,
                                                 std::string_view index_name, std::string_view key) {
  auto index = state.unique_indexes.find(IndexIdRef{collection_id, index_name});
  if (index == state.unique_indexes.end()) return std::nullopt;
  auto it = index->second.find(key);
  if (it == index->second.end()) return std::nullopt;
  return it->second;
}

const PrimaryKeySet* non_unique_index_get(const IndexState& state, uint32_t collection_id,
                                          std::string_view index_name, std::string_view key) {
  return lookup(state.non_unique_indexes, collection_id, index_name, key);
}

void drop_index(IndexState& state, uint32_t collection_id, std::string_view index_name) {
  IndexIdRef id{collection_id, index_name};
  if (auto it = state.unique_indexes.find(id); it != state.unique_indexes.end())
    state.unique_indexes.erase(it);
  if (auto it = state.non_unique_indexes.find(id); it != state.non_unique_indexes.end())
    state.non_unique_indexes.erase(it);
}

void append_index_changes(std::span<const IndexDef> indexes, const Row& row, IndexOp op,
                          std::vector<IndexChange>& out) {
  for (const IndexDef& def : indexes) {
    const RowValue* v = value_at_path(row, def.path);
    // Missing and non-scalar values produce no change for that index.
    if (!v || !v->is_scalar()) continue;
    IndexChange& c = out.emplace_back(IndexChange{&def, op, {}});
    // Key bytes are appended straight into the change's own buffer.
    append_key_bytes_of(v->v, c.key);
  }
}

void append_index_changes(std::span<const IndexDef> indexes, const PackedRow& row, IndexOp op,
                          std::vector<IndexChange>& out) {
  ScalarValue v;
  // Many indexes find their values from one walk of the row.
  std::vector<uint32_t> starts;
  // With more than eight indexes the value offsets are computed in one pass and shared; with
  // fewer, starts is passed empty.
  if (indexes.size() > 8) starts = row.value_starts();
  for (const IndexDef& def : indexes) {
    if (!row.scalar_at(def.path, v, starts)) continue;
    IndexChange& c = out.emplace_back(IndexChange{&def, op, {}});
    append_key_bytes_of(v, c.key);
  }
}

std::vector<IndexChange> row_write_changes(std::span<const IndexDef> indexes,
                                           const PackedRow* before, const PackedRow* after) {
  std::vector<IndexChange> out;
  if (indexes.empty()) return out;
  // Room for one change per index for each row image given, the most the appends can add.
  out.reserve((before ? indexes.size() : 0) + (after ? indexes.size() : 0));
  // Deletes come before inserts. In this order, an update that keeps a unique key for the same
  // primary key removes and then re-adds it. In the opposite order the insert would be unchanged
  // and the delete would then remove the key.
  if (before) append_index_changes(indexes, *before, IndexOp::Delete, out);
  if (after) append_index_changes(indexes, *after, IndexOp::Insert, out);
  return out;
}

std::vector<IndexEntry> index_entries_for_row(uint32_t collection_id,
                                              std::span<const IndexDef> indexes,
                                              const ScalarValue& primary_key, const Row& row,
                                              IndexOp op) {
  std::vector<IndexEntry> out;
  if (indexes.empty()) return out;
  std::vector<IndexChange> changes;
  append_index_changes(indexes, row, op, changes);
  // Each entry gets its own copy of the primary key bytes, while the index key is moved out of its
  // change.
  KeyBytes pk = scalar_key_bytes(primary_key);
  out.reserve(changes.size());
  for (IndexChange& c : changes)
    out.push_back(IndexEntry{collection_id, c.def->name, c.def->kind, op, std::move(c.key), pk});
  return out;
}

std::vector<IndexEntry> index_delete_entries_for_row(uint32_t collection_id,
                                                     std::span<const IndexDef> indexes,
                                                     const ScalarValue& primary_key,
                                                     const Row& row) {
  return index_entries_for_row(collection_id, indexes, primary_key, row, IndexOp::Delete);
}

}  // namespace velmo
