// velmo.dbapi.Cursor: runs one SQL SELECT at a time and hands out its rows
// as tuples.
//
// A cursor keeps no open iterator over the engine. execute only prepares the
// statement; each refill of the row buffer takes the Database mutex, reads
// the statement's rows as the current view gives them, passes over the rows
// the cursor has already taken and pulls the next ones. The matching rows of
// the last run are kept (shared handles) with the view's generation: while
// the view is unchanged a refill serves from them; after any change the
// statement is run again from its first row.
#ifndef VELMO_PYTHON_CURSOR_H_
#define VELMO_PYTHON_CURSOR_H_

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "core/record/row_value.h"
#include "python/binding.h"
#include "python/dbapi_statement.h"

namespace velmo::py {

// Every row a run of the statement gave, in output order, and the view's
// generation it ran on.
struct StatementRun {
  std::vector<RowPtr> rows;
  uint64_t generation = 0;
};

// What a Cursor object holds.
struct Cursor {
  PyRef database;
  std::optional<PreparedQuery> statement;  // none before execute and after close
  PyRefs<std::deque<PyRef>> buffer;        // row tuples taken and not yet handed out
  uint64_t taken = 0;                      // rows handed out plus rows buffered
  std::optional<StatementRun> last_run;
  std::vector<size_t> column_hints;  // where each column's field was in the last row read
  PyRef description;  // empty: None
  bool closed = false;
#ifdef VELMO_TEST_HOOKS
  std::optional<uint64_t> fail_runs_at;  // every run reports an error after this many rows
#endif
};

extern Class<Cursor> cursor_class;

// Fills the cursor's buffer up to `want` tuples. False with the Python
// error set on failure; the tuples buffered before it stay.
bool refill_rows(Cursor& cursor, uint64_t want);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_CURSOR_H_
