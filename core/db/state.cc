/*
 * Compares two whole states: catalog, latest rows and both index maps. Collections are compared by
 * the values they point to, so two states holding distinct but equal collection objects compare
 * equal.
 */
#include "core/db/state.h"

namespace velmo {

namespace {

bool same_catalog(const Catalog& a, const Catalog& b) {
  if (a.next_id != b.next_id || a.names != b.names ||
      a.collections.size() != b.collections.size()) {
    return false;
  }
  // With equal sizes and unique ids, finding each of a's ids in b with an equal value is enough.
  for (const auto& [id, info] : a.collections) {
    auto it = b.collections.find(id);
    if (it == b.collections.end() || !(*info == *it->second)) return false;
  }
  return true;
}

}  // namespace

bool operator==(const DbState& a, const DbState& b) {
  return same_catalog(a.catalog, b.catalog) && a.latest_rows == b.latest_rows &&
         a.indexes.unique_indexes == b.indexes.unique_indexes &&
         a.indexes.non_unique_indexes == b.indexes.non_unique_indexes;
}

}  // namespace velmo
