// refill_rows: the one place a cursor reads rows.
#include <algorithm>
#include <string>
#include <utility>

#include "core/query/execute.h"
#include "core/query/spill.h"
#include "python/cursor.h"
#include "python/database.h"
#include "python/row_values.h"

namespace velmo::py {

namespace {

// A run of the statement: its rows, and the error that cut it short.
struct Run {
  std::vector<RowPtr> rows;
  std::optional<DbError> error;
};

// Runs the statement on the current view to its end: every row, or the rows
// before the error and the error.
Run run_statement(DbInner& in, const Cursor& c) {
  const QuerySpec& spec = c.statement->query;
  Run out;
  std::optional<std::string> path;
  if (in.variant == DbInner::Variant::File) path = in.db.path();
  Result<QueryRows> result = execute_with_spill(in.db.view(), spec, path);
  if (!result) {
    out.error = std::move(result.error());
    return out;
  }
  while (true) {
    Result<RowPtr> row = query_rows_next(*result);
    if (!row) {
      out.error = std::move(row.error());
      break;
    }
    if (!*row) break;
#ifdef VELMO_TEST_HOOKS
    if (c.fail_runs_at && out.rows.size() == *c.fail_runs_at) {
      out.error = DbError(IoError::other("test failure after " + std::to_string(out.rows.size()) +
                                         " rows"));
      break;
    }
#endif
    out.rows.push_back(std::move(*row));
  }
  return out;  // the result is dropped here, inside the caller's hold
}

// Under one hold of the mutex, makes the rows of the current view available:
// the last run while the view's generation is unchanged, else a new run. A
// complete run becomes the last run (returned empty); one cut short by an
// error is returned and kept nowhere, its error raised by the caller when it
// lies among the rows passed over or the rows wanted. Nothing with the
// Python error set when the mutex is poisoned.
std::optional<Run> read_rows(Database& d, Cursor& c) {
  return with_database(d, Access::Read, [&](DatabaseLock& lock) -> Run {
    uint64_t generation = lock.db().generation();
    if (c.last_run && c.last_run->generation == generation) return Run{};
    c.last_run.reset();
    Run run = run_statement(lock.inner(), c);
    if (run.error) return run;
    c.last_run = StatementRun{std::move(run.rows), generation};
    return Run{};
  });
}

// The value under `name`, trying position `hint` first (rows of one
// collection mostly share their layout); the hint follows the last find.
const RowValue* find_hinted(const FieldMap& m, const std::string& name, size_t& hint) {
  if (hint < m.size()) {
    const FieldMap::Entry& e = *(m.begin() + static_cast<std::ptrdiff_t>(hint));
    if (e.first == name) return &e.second;
  }
  auto at = std::lower_bound(m.begin(), m.end(), name, [](const FieldMap::Entry& e,
                                                           const std::string& n) {
    return std::string_view(e.first) < std::string_view(n);
  });
  if (at == m.end() || at->first != name) return nullptr;
  hint = static_cast<size_t>(at - m.begin());
  return &at->second;
}

// The column's value in the row (as value_at_path finds it): None where the
// path reaches no value.
PyRef value_at_column(const Row& row, const FieldPath& path, size_t& hint) {
  const RowValue* v = find_hinted(row, path.segments[0], hint);
  for (size_t i = 1; v && i < path.size(); ++i) {
    const FieldMap* object = v->as_object();
    v = object ? object->find(path.segments[i]) : nullptr;
  }
  return v ? value_to_py(*v) : PyRef::borrow(Py_None);
}

// The column's value in a projected row, walked segment by segment: None
// below a None or an absent name, ValueError below any other non-object.
PyRef walk_column(const Row& row, const FieldPath& path) {
  const RowValue* v = row.find(path.segments[0]);
  for (size_t i = 1; v && i < path.size(); ++i) {
    if (v->is_null()) return PyRef::borrow(Py_None);
    const FieldMap* object = v->as_object();
    if (!object) {
      return raise(PyExc_ValueError, "expected dict at path segment " + std::to_string(i));
    }
    v = object->find(path.segments[i]);
  }
  return v ? value_to_py(*v) : PyRef::borrow(Py_None);
}

// The row as a tuple of its column values. Top-level columns are read from
// the stored bytes; a path into an object goes through the decoded row.
PyRef row_tuple(const PackedRow& packed, const PreparedQuery& statement, std::vector<size_t>& hints) {
  const std::vector<FieldPath>& columns = statement.column_paths;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!tuple) return {};
  bool flat = !statement.nested_columns &&
              std::ranges::all_of(columns, [](const FieldPath& p) { return p.size() == 1; });
  std::optional<Row> row;
  std::optional<Row> projected;
  if (!flat) row = packed.decode();
  if (statement.nested_columns) projected = project_row(*row, columns);
  // Many columns find their values from one walk of the row.
  constexpr size_t kWalkEach = 8;
  std::vector<uint32_t> starts;
  if (flat && columns.size() > kWalkEach) starts = packed.value_starts();
  for (size_t i = 0; i < columns.size(); ++i) {
    PyRef v;
    if (flat) {
      const RowShape::Entry* e = packed.shape().find(columns[i].front());
      if (!e) v = PyRef::borrow(Py_None);
      else if (columns.size() > kWalkEach) v = packed_entry_to_py(packed, *e, starts);
      else v = packed_entry_to_py(packed, *e);
    } else {
      v = projected ? walk_column(*projected, columns[i]) : value_at_column(*row, columns[i], hints[i]);
    }
    if (!v) return {};
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return tuple;
}

bool raise_db_error(DbError e) {
  db_error_to_py_err(std::move(e)).raise();
  return false;
}

}  // namespace

bool refill_rows(Cursor& c, uint64_t want) {
  if (want == 0 || c.buffer.size() >= want || !c.statement) return true;
  uint64_t count = want - c.buffer.size();
  std::optional<Run> cut_short = read_rows(database_of(c.database), c);
  if (!cut_short) return false;
  const std::vector<RowPtr>& rows = c.last_run ? c.last_run->rows : cut_short->rows;
  std::optional<DbError> error = std::move(cut_short->error);
  if (error) {
    if (rows.size() < c.taken) return raise_db_error(std::move(*error));
    if (rows.size() - c.taken >= count) error.reset();  // past the rows wanted
  }
  // Tuples are made with the mutex given back: conversions can run Python
  // code. The rows stay put meanwhile: the cursor is held exclusively.
  c.column_hints.resize(c.statement->column_paths.size());
  uint64_t first = c.taken;
  uint64_t available = rows.size() > first ? rows.size() - first : 0;
  uint64_t end = first + std::min(count, available);
  for (uint64_t i = first; i < end; ++i) {
    PyRef tuple = row_tuple(*rows[i], *c.statement, c.column_hints);
    if (!tuple) return false;
    c.buffer.push_back(std::move(tuple));
    ++c.taken;
  }
  if (error) return raise_db_error(std::move(*error));
  return true;
}

}  // namespace velmo::py
