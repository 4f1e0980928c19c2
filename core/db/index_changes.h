// What a new schema version does to the index maps. An index whose name is
// new, or whose path or kind changed, is filled from the collection's rows;
// one that is dropped or changed loses its entries. Both are one list of
// index entries, written as an index batch beside the catalog entry.
#ifndef VELMO_CORE_DB_INDEX_CHANGES_H_
#define VELMO_CORE_DB_INDEX_CHANGES_H_

#include <vector>

#include "core/db/state.h"
#include "core/error.h"
#include "core/index/index.h"
#include "core/record/schema.h"

namespace velmo {

// The entries that take the collection's index maps from its current index
// definitions to new_indexes: first the Delete entries of every entry held
// under a dropped, changed or newly added name (so nothing stale survives),
// then the Insert entries of every row for each added or changed
// definition. UniqueViolation when two rows share a key of a unique index
// being filled.
Result<std::vector<IndexEntry>> index_changes(const DbState& view, const CollectionInfo& info,
                                              const std::vector<IndexDef>& new_indexes);

}  // namespace velmo

#endif  // VELMO_CORE_DB_INDEX_CHANGES_H_
