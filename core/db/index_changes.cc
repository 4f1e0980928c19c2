/*
 * Works out the index entries a new schema version needs for one collection. An index whose name
 * is missing on one side, or whose path or kind differs, is changed. Each changed index is emptied
 * by one Delete entry per key it holds now and refilled by one Insert entry per row of the current
 * view. All deletes come before any insert in the result, and nothing here changes the state.
 */
#include "core/db/index_changes.h"

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "absl/container/flat_hash_map.h"

namespace velmo {

namespace {

// The first definition of each name.
using FirstNamed = absl::flat_hash_map<std::string_view, const IndexDef*>;

FirstNamed first_named(const std::vector<IndexDef>& defs) {
  FirstNamed out;
  out.reserve(defs.size());
  // try_emplace keeps the first definition of a repeated name; later ones are ignored.
  for (const IndexDef& d : defs) out.try_emplace(d.name, &d);
  return out;
}

// Whether the name's index reads differently under the new definitions.
bool changed(const FirstNamed& old_defs, const FirstNamed& new_defs, std::string_view name) {
  auto a = old_defs.find(name);
  auto b = new_defs.find(name);
  // A name on only one side counts as changed, so an added index is only filled and a dropped one
  // only emptied.
  if (a == old_defs.end() || b == new_defs.end()) return true;
  // E.g. email kept at the same path but turned from Unique to NonUnique reads as changed, so all
  // its entries are deleted and inserted anew.
  return a->second->path != b->second->path || a->second->kind != b->second->kind;
}

// Delete entries for everything held under (collection, name) in both maps.
void remove_all(const IndexState& indexes, uint32_t collection_id, const std::string& name,
                std::vector<IndexEntry>& out) {
  IndexIdRef id{collection_id, name};
  if (auto it = indexes.unique_indexes.find(id); it != indexes.unique_indexes.end()) {
    for (const auto& [key, pk] : it->second)
      out.push_back(
          {collection_id, name, IndexKind::Unique, IndexOp::Delete, KeyBytes(key), KeyBytes(pk)});
  }
  if (auto it = indexes.non_unique_indexes.find(id); it != indexes.non_unique_indexes.end()) {
    for (const auto& [key, pks] : it->second)
      for (const CompactKey& pk : pks)
        out.push_back({collection_id, name, IndexKind::NonUnique, IndexOp::Delete, key, pk});
  }
}

// Insert entries of every row of the collection for one definition.
Status fill(const DbState& view, uint32_t collection_id, const IndexDef& def,
            std::vector<IndexEntry>& out) {
  const CollectionRows* rows = view.latest_rows.collection(collection_id);
  if (!rows) return {};
  std::unordered_map<KeyBytes, std::string_view> taken;  // unique: key -> primary key
  ScalarValue v;
  for (const auto& [pk, row] : *rows) {
    // A row with no scalar at the path gets no entry.
    if (!row->scalar_at(def.path, v)) continue;
    KeyBytes key = scalar_key_bytes(v);
    if (def.kind == IndexKind::Unique) {
      // Two rows giving one key fail the whole result, e.g. rows a and b both holding x in a
      // unique field.
      auto [it, fresh] = taken.try_emplace(key, pk);
      if (!fresh && it->second != pk) return Err(schema_error(SchemaError::Code::UniqueViolation));
    }
    out.push_back({collection_id, def.name, def.kind, IndexOp::Insert, std::move(key), KeyBytes(pk)});
  }
  return {};
}

}  // namespace

Result<std::vector<IndexEntry>> index_changes(const DbState& view, const CollectionInfo& info,
                                              const std::vector<IndexDef>& new_indexes) {
  std::set<std::string, std::less<>> names;
  FirstNamed old_named = first_named(info.indexes), new_named = first_named(new_indexes);
  for (const IndexDef& d : info.indexes)
    if (changed(old_named, new_named, d.name)) names.insert(d.name);
  for (const IndexDef& d : new_indexes)
    if (changed(old_named, new_named, d.name)) names.insert(d.name);

  std::vector<IndexEntry> out;
  for (const std::string& name : names) remove_all(view.indexes, info.id, name, out);
  for (const IndexDef& d : new_indexes) {
    // Only definitions under a changed name are filled; unchanged indexes keep their entries
    // untouched.
    if (!names.contains(d.name)) continue;
    if (auto st = fill(view, info.id, d, out); !st) return Err(st.error());
  }
  return out;
}

}  // namespace velmo
