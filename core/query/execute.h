// Running a query against the current view: the row-key iterators, the
// result handed to the binding, and the two executors.
//
// Rows are shared immutable values: a result hands out RowPtr handles to
// the stored rows and never copies a row.
#ifndef VELMO_CORE_QUERY_EXECUTE_H_
#define VELMO_CORE_QUERY_EXECUTE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/db/latest_rows.h"
#include "core/db/state.h"
#include "core/error.h"
#include "core/query/predicate.h"
#include "core/record/row_value.h"
#include "core/record/scalar.h"

namespace velmo {

// One row of the view: its collection and its primary-key bytes.
struct RowKey {
  uint32_t collection_id = 0;
  KeyBytes primary_key;
};

// Yields row keys one at a time. next() returns a key, none at the end (and
// again none on every later call), or an error.
class RowKeyIter {
 public:
  virtual ~RowKeyIter() = default;
  virtual Result<std::optional<RowKey>> next() = 0;
};
using RowKeyIterPtr = std::unique_ptr<RowKeyIter>;

// Wraps `inner` so that it yields at most `remaining` keys; at 0 it ends
// without calling `inner`. An error is passed on and does not count.
RowKeyIterPtr make_limit_iter(RowKeyIterPtr inner, uint64_t remaining);

// The result of a query as the binding pulls it: a list of rows with the
// index of the next one, or a lazy iterator over a view's latest rows. A
// lazy result refers to the view it ran on and must be dropped before that
// view changes.
class QueryRows {
 public:
  static QueryRows materialized(std::vector<RowPtr> rows);
  static QueryRows lazy(const LatestRows& latest_rows, RowKeyIterPtr iter);

  QueryRows(QueryRows&&) noexcept;
  QueryRows& operator=(QueryRows&&) noexcept;
  ~QueryRows();

  // The next row, null at the end (and on every later call), or an error.
  // A key the view holds no row for is skipped.
  Result<RowPtr> next();

 private:
  QueryRows() = default;
  std::vector<RowPtr> rows_;
  size_t next_index_ = 0;
  const LatestRows* latest_rows_ = nullptr;
  RowKeyIterPtr iter_;
};

inline Result<RowPtr> query_rows_next(QueryRows& rows) { return rows.next(); }

// Every row that passes the request's filter, in the plan's gathering order,
// sorted by the ORDER BY (stable) and cut to the limit. SchemaError
// UnknownCollectionId when the view has no such collection.
Result<std::vector<RowPtr>> execute_to_rows(const DbState& view, const QuerySpec& spec);

// With an ORDER BY: a materialized result of execute_to_rows. Otherwise a
// lazy result over the plan's key iterator, wrapped in the limit.
Result<QueryRows> execute_lazy(const DbState& view, const QuerySpec& spec);

// The key iterator of the request's plan, filter and residual included, but
// without the limit (the spilled ORDER BY sorts everything first).
Result<RowKeyIterPtr> plan_key_iter(const DbState& view, const QuerySpec& spec);

// Appends the row stored under (collection, key), if any.
void fetch_row_by_key(const LatestRows& latest_rows, uint32_t collection_id, const KeyBytes& key,
                      std::vector<RowPtr>& out);

// The in-memory ORDER BY: rows missing a scalar at the path last (first when
// descending); incomparable values count as equal.
bool order_by_is_less(const FieldPath& path, SortDirection direction, const Row& a, const Row& b);

// Sorts (stably, by order_by_is_less) and cuts to the limit, in place. Every
// row stays whatever the values, even where the comparison is inconsistent.
void sort_and_limit(std::vector<RowPtr>& rows, const std::optional<FieldPath>& order_by,
                    SortDirection direction, std::optional<uint64_t> limit);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_EXECUTE_H_
