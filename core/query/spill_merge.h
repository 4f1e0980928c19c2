// The k-way merge of sorted spill runs, as a row-key iterator: a heap holds
// the next entry of every run that has one, and each pull yields the head
// that comes first in the output order and refills from its run.
#ifndef VELMO_CORE_QUERY_SPILL_MERGE_H_
#define VELMO_CORE_QUERY_SPILL_MERGE_H_

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/query/execute.h"
#include "core/query/predicate.h"
#include "core/query/spill_run.h"
#include "core/query/spill_store.h"

namespace velmo {

// The next entry of one run.
struct MergeHead {
  std::string key;
  KeyBytes primary_key;
  uint64_t run = 0;
  bool descending = false;
  bool missing = false;
};

// Orders heads for a max-heap: greater means output first. That is the
// spill order reversed for ascending output, and unchanged for descending.
std::strong_ordering merge_head_order(const MergeHead& a, const MergeHead& b);

struct SpillMerge {
  std::vector<MergeHead> heap;          // a max-heap by merge_head_order
  std::vector<SpillRunReader> readers;  // indexed by run
  std::unique_ptr<SpillStore> store;    // kept open until the merge is dropped
  uint32_t collection_id = 0;
  bool descending = false;
};

// The merge over the readers (each at the start of its run, runs sorted in
// the output order of `direction`), yielding keys of `collection_id`. The
// store, when given, is closed when the merge is dropped.
SpillMerge start_spill_merge(std::vector<SpillRunReader> readers, uint32_t collection_id,
                             SortDirection direction, std::unique_ptr<SpillStore> store);

// The next key in output order, none once every run is exhausted.
std::optional<RowKey> spill_merge_next(SpillMerge& merge);

// The merge as a RowKeyIter; it never reports an error.
RowKeyIterPtr make_spill_merge_iter(SpillMerge merge);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_SPILL_MERGE_H_
