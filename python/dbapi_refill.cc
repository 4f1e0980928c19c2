// refill_rows: the one place a cursor reads rows.
#include <algorithm>
#include <string>
#include <utility>

#include "core/query/execute.h"
#include "core/query/spill.h"
#include "python/database.h"
#include "python/dbapi.h"
#include "python/row_values.h"

namespace velmo::py {

namespace {

// What one refill reads under the mutex.
struct Pulled {
  std::vector<RowPtr> rows;
  std::optional<DbError> error;  // raised once the rows before it are buffered
};

// Runs the statement on the current view to its end. Every row when the run
// completes; otherwise the rows before the error and the error.
Pulled run_statement(DbInner& in, const Cursor& c) {
  const QuerySpec& spec = c.statement->query;
  Pulled out;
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

// Up to `count` rows from position `from` of `rows`.
std::vector<RowPtr> slice(const std::vector<RowPtr>& rows, uint64_t from, uint64_t count) {
  if (from >= rows.size()) return {};
  auto first = rows.begin() + static_cast<std::ptrdiff_t>(from);
  auto last = first + static_cast<std::ptrdiff_t>(std::min<uint64_t>(count, rows.size() - from));
  return std::vector<RowPtr>(first, last);
}

// Under one hold of the mutex: the next `count` rows after the `taken` ones.
// A run that ended in an error is not kept; its error is reported when it
// lies among the rows passed over or the rows wanted.
std::optional<Pulled> pull_rows(Database& d, Cursor& c, uint64_t count) {
  std::optional<DatabaseLock> lock = lock_database(d);
  if (!lock) return std::nullopt;
  Db& db = lock->db();
  uint64_t generation = db.generation();
  if (c.last_run && c.last_run->generation == generation)
    return Pulled{slice(c.last_run->rows, c.taken, count), std::nullopt};
  c.last_run.reset();
  Pulled run = run_statement(lock->inner(), c);
  if (!run.error) {
    Pulled out{slice(run.rows, c.taken, count), std::nullopt};
    c.last_run = StatementRun{std::move(run.rows), generation};
    return out;
  }
  uint64_t reached = run.rows.size();
  if (reached < c.taken) return Pulled{{}, std::move(run.error)};
  Pulled out{slice(run.rows, c.taken, count), std::nullopt};
  if (reached - c.taken < count) out.error = std::move(run.error);
  return out;
}

// The column's value in the row: None where the path reaches no value.
PyRef value_at_column(const Row& row, const FieldPath& path) {
  const RowValue* v = value_at_path(row, path);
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

// The row as a tuple of its column values.
PyRef row_tuple(const Row& row, const PreparedQuery& statement) {
  const std::vector<FieldPath>& columns = statement.column_paths;
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  if (!tuple) return {};
  std::optional<Row> projected;
  if (statement.nested_columns) projected = project_row(row, columns);
  for (size_t i = 0; i < columns.size(); ++i) {
    PyRef v = projected ? walk_column(*projected, columns[i]) : value_at_column(row, columns[i]);
    if (!v) return {};
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  return tuple;
}

}  // namespace

bool refill_rows(Cursor& c, uint64_t want) {
  if (want == 0 || c.buffer.size() >= want || !c.statement) return true;
  std::optional<Pulled> pulled = pull_rows(database_of(c.database), c, want - c.buffer.size());
  if (!pulled) return false;
  // Tuples are made with the mutex given back: conversions can run Python code.
  for (const RowPtr& row : pulled->rows) {
    PyRef tuple = row_tuple(*row, *c.statement);
    if (!tuple) return false;
    c.buffer.push_back(std::move(tuple));
    ++c.taken;
  }
  if (pulled->error) {
    db_error_to_py_err(std::move(*pulled->error)).raise();
    return false;
  }
  return true;
}

}  // namespace velmo::py
