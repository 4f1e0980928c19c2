/*
 * Merges sorted spill runs k ways. start_spill_merge seeds the heap with the first entry of each
 * run. spill_merge_next pops the head that comes first and refills the heap from that head's run,
 * so the heap never holds more than one entry per run. The heap is a max-heap over std heap
 * functions, with merge_head_order turning the spill order into output priority.
 */
#include "core/query/spill_merge.h"

#include <algorithm>
#include <utility>

#include "core/query/sort_key.h"

namespace velmo {

namespace {

bool heap_less(const MergeHead& a, const MergeHead& b) { return merge_head_order(a, b) < 0; }

// Pushes the next entry of `run`, when it has one.
void refill(SpillMerge& merge, uint64_t run) {
  SpillRunReader& reader = merge.readers[run];
  auto entry = decode_sort_entry(reader);
  if (!entry) {
    // Emptying the payload also makes any later call for this run return none, because position is
    // then at least its size.
    reader.payload = {};  // exhausted: its memory is not needed any more
    return;
  }
  merge.heap.push_back(MergeHead{std::move(entry->key), std::move(entry->primary_key), run,
                                 merge.descending, entry->missing});
  std::push_heap(merge.heap.begin(), merge.heap.end(), heap_less);
}

class SpillMergeIter final : public RowKeyIter {
 public:
  explicit SpillMergeIter(SpillMerge merge) : merge_(std::move(merge)) {}
  Result<std::optional<RowKey>> next() override { return spill_merge_next(merge_); }

 private:
  SpillMerge merge_;
};

}  // namespace

std::strong_ordering merge_head_order(const MergeHead& a, const MergeHead& b) {
  auto order = spill_order(a.missing, a.key, a.primary_key, b.missing, b.key, b.primary_key);
  // Reversing for ascending puts the smallest spill-order entry at the top of the max-heap.
  return a.descending ? order : 0 <=> order;
}

SpillMerge start_spill_merge(std::vector<SpillRunReader> readers, uint32_t collection_id,
                             SortDirection direction, std::unique_ptr<SpillStore> store) {
  SpillMerge merge{
      {}, std::move(readers), std::move(store), collection_id, direction == SortDirection::Desc};
  merge.heap.reserve(merge.readers.size());
  // Runs that are already empty contribute no head.
  for (uint64_t run = 0; run < merge.readers.size(); ++run) refill(merge, run);
  return merge;
}

std::optional<RowKey> spill_merge_next(SpillMerge& merge) {
  if (merge.heap.empty()) return std::nullopt;
  std::pop_heap(merge.heap.begin(), merge.heap.end(), heap_less);
  // pop_heap has moved the top head to the back, and it is taken from there.
  MergeHead head = std::move(merge.heap.back());
  merge.heap.pop_back();
  // head.run stays valid after its key and primary key are moved out, so the refill draws from the
  // run just consumed.
  refill(merge, head.run);
  return RowKey{merge.collection_id, std::move(head.primary_key)};
}

RowKeyIterPtr make_spill_merge_iter(SpillMerge merge) {
  return std::make_unique<SpillMergeIter>(std::move(merge));
}

}  // namespace velmo
