// The two migration steps: giving existing rows a value for a new field, and
// deriving every row's index entries again. Each runs one transaction of
// its own: all of it is written, or none.
#include <utility>
#include <vector>

#include "core/db/collection_checks.h"
#include "core/db/db.h"

namespace velmo {

// The rows are copied out of the view before the transaction begins, so the loop below does not
// walk the collection that its own inserts change. The primary-name check writes nothing and only
// makes a collection without a primary key fail with NoPrimaryKey before any transaction starts.
Status Db::backfill_top_level_field(uint32_t collection_id, std::string_view field_name,
                                    const RowValue& value) {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  if (auto name = primary_name(**found); !name) return Err(name.error());

  std::vector<RowPtr> rows;
  if (const CollectionRows* all = view().latest_rows.collection(collection_id)) {
    rows.reserve(all->size());
    for (const auto& [key, row] : *all) rows.push_back(row);
  }
  if (auto st = begin_transaction(); !st) return st;
  for (const RowPtr& row : rows) {
    // A row whose shape already has the field is left as it is, so running the backfill twice
    // changes nothing the second time.
    if (row->shape().find(field_name)) continue;
    Row filled = row->decode();
    filled.set(std::string(field_name), value);
    // One failed insert rolls back the whole transaction, so rows filled earlier in the loop are
    // not kept either.
    if (auto st = insert(collection_id, std::move(filled)); !st) {
      rollback();
      return st;
    }
  }
  return commit();
}

// Every entry is derived from the view before the transaction opens, so a row that fails the
// scalar check stops the rebuild with nothing written.
Status Db::rebuild_indexes(uint32_t collection_id) {
  auto found = find_collection(view(), collection_id);
  if (!found) return Err(found.error());
  const CollectionInfo& info = **found;
  auto primary = primary_field(info);
  if (!primary) return Err(primary.error());
  const std::string& primary_name = (*primary)->path.front();

  std::vector<IndexEntry> entries;
  if (const CollectionRows* all = view().latest_rows.collection(collection_id)) {
    for (const auto& [key, packed] : *all) {
      const Row row = packed->decode();
      const RowValue* value = row.find(primary_name);
      // A row without the primary field gets no entries; one whose key kind differs from the
      // field's type is skipped the same way.
      if (!value) continue;
      std::optional<ScalarValue> scalar = row_value_as_scalar(*value);
      if (!scalar) return Err(format_error(FormatError::Code::RecordTypeMismatch));
      if (!key_matches_primary(*scalar, **primary)) continue;
      std::vector<IndexEntry> mine =
          index_entries_for_row(collection_id, info.indexes, *scalar, row, IndexOp::Insert);
      entries.insert(entries.end(), std::make_move_iterator(mine.begin()),
                     std::make_move_iterator(mine.end()));
    }
  }

  if (auto st = begin_transaction(); !st) return st;
  // With no entries, the transaction still begins and commits, and nothing is written between.
  if (!entries.empty()) {
    std::vector<PendingEntry> batch;
    // All entries go into a single IndexBatch segment that is logged before the editor changes the
    // in-memory indexes; a failure at either step rolls back.
    batch.push_back({SegmentKind::IndexBatch, encode_index_batch(entries)});
    if (auto st = append_or_stage(std::move(batch)); !st) {
      rollback();
      return st;
    }
    StateEditor editor = edit();
    for (const IndexEntry& e : entries) {
      if (auto st = editor.apply_index(e); !st) {
        rollback();
        return st;
      }
    }
  }
  return commit();
}

}  // namespace velmo
