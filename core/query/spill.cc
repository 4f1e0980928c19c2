/*
 * Runs an ORDER BY query over a file database by spilling. Row keys come from the plan's key
 * iterator, each live row gets a SortEntry, and every full buffer is sorted and appended as one
 * run through RunWriter. Afterwards all runs are read back and handed to the k-way merge. The
 * merge iterator takes ownership of the temporary store, and a limit wraps the merged order.
 */
#include "core/query/spill.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/query/sort_key.h"
#include "core/query/spill_merge.h"
#include "core/query/spill_run.h"
#include "core/query/spill_store.h"

namespace velmo {

namespace {

// Sorted runs written so far, and the file they are in (created with the
// first run).
struct RunWriter {
  SortDirection direction;
  std::unique_ptr<SpillStore> store;
  std::vector<SpillRunRef> runs;
  uint64_t entries = 0;

  // Sorts the buffer, appends it as one run and empties it.
  Status flush(std::vector<SortEntry>& buffer) {
    // The store opens on the first flush, so a query with no matching rows creates no file.
    if (!store) {
      auto opened = SpillStore::open();
      if (!opened) return Err(opened.error());
      store = std::move(*opened);
    }
    // Runs are sorted in the output direction, which start_spill_merge requires of its readers.
    sort_entries(buffer, direction);
    auto run = spill_append_run(*store, encode_sort_run(buffer));
    if (!run) return Err(run.error());
    runs.push_back(*run);
    // Counted before the buffer is cleared.
    entries += buffer.size();
    buffer.clear();
    return {};
  }
};

}  // namespace

Result<QueryRows> execute_with_spill(const DbState& view, const QuerySpec& spec,
                                     const std::optional<std::string>& path) {
  return execute_with_spill(view, spec, path, nullptr);
}

Result<QueryRows> execute_with_spill(const DbState& view, const QuerySpec& spec,
                                     const std::optional<std::string>& path, SpillStats* stats) {
  // These two early paths spill nothing, so stats is left untouched.
  if (!spec.order_by) return execute_lazy(view, spec);
  if (!path) {
    auto rows = execute_to_rows(view, spec);
    if (!rows) return Err(rows.error());
    return QueryRows::materialized(std::move(*rows));
  }
  auto keys = plan_key_iter(view, spec);
  if (!keys) return Err(keys.error());

  // Every matching row is spilled before the first is yielded; the limit
  // applies to the merged order.
  RunWriter writer{spec.direction, nullptr, {}, 0};
  std::vector<SortEntry> buffer;
  buffer.reserve(kSpillRunEntries);
  for (;;) {
    auto key = (*keys)->next();
    if (!key) return Err(key.error());
    if (!*key) break;
    const RowPtr* row = view.latest_rows.find((*key)->collection_id, (*key)->primary_key);
    // Keys whose row is not in latest_rows are skipped and not counted.
    if (!row) continue;
    std::optional<std::string> sort_key = sort_key_at_path(**row, *spec.order_by);
    // With no sort key the entry keeps an empty key and the missing flag is set.
    buffer.push_back(SortEntry{sort_key ? std::move(*sort_key) : std::string(),
                               (*key)->collection_id, std::move((*key)->primary_key),
                               !sort_key.has_value()});
    // Flushing at exactly 2048 entries means 5000 matching rows give runs of 2048, 2048 and 904.
    if (buffer.size() == kSpillRunEntries) {
      if (auto st = writer.flush(buffer); !st) return Err(st.error());
    }
  }
  if (!buffer.empty()) {
    if (auto st = writer.flush(buffer); !st) return Err(st.error());
  }
  // Set only once every run has been written; an error before this leaves *stats as it was.
  if (stats) *stats = SpillStats{writer.runs.size(), writer.entries};

  std::vector<SpillRunReader> readers;
  readers.reserve(writer.runs.size());
  for (const SpillRunRef& run : writer.runs) {
    // Each run is read whole, so every payload is in memory at once while the merge runs.
    auto payload = spill_read_run(*writer.store, run);
    if (!payload) return Err(payload.error());
    readers.push_back(SpillRunReader{std::move(*payload), 0});
  }
  // Moving the store into the merge keeps the file open for as long as the returned rows live.
  RowKeyIterPtr merged = make_spill_merge_iter(start_spill_merge(
      std::move(readers), spec.collection_id, spec.direction, std::move(writer.store)));
  if (spec.limit) merged = make_limit_iter(std::move(merged), *spec.limit);
  return QueryRows::lazy(view.latest_rows, std::move(merged));
}

}  // namespace velmo
