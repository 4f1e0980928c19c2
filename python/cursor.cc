#include "python/cursor.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/sql/parser.h"
#include "python/database.h"
#include "python/errors.h"

namespace velmo::py {

namespace {

// ---- execute ----

// params as a tuple that the call owns, so that no conversion can change
// it: empty for None or left out; else a tuple itself, a list's items (of a
// subclass too); empty with ValueError or MemoryError otherwise.
PyRef params_from_py(const Args& args, size_t i) {
  if (args.is_none(i)) return PyRef::steal(PyTuple_New(0));
  PyObject* p = args[i];
  if (PyTuple_Check(p)) return PyRef::borrow(p);
  if (PyList_Check(p)) return PyRef::steal(PyList_AsTuple(p));
  return raise(PyExc_ValueError, "params must be a tuple or list");
}

// The statement's request, columns and description names; nothing with the
// Python error set.
std::optional<PreparedQuery> prepare(Database& d, const SqlStatement& st,
                                     PyObject* params,
                                     std::vector<std::string>& names) {
  std::shared_ptr<const CollectionInfo> info = resolve_collection_info(d, st.collection);
  if (!info) return std::nullopt;
  std::optional<uint32_t> id = engine_call(
      d, Access::Read, [&](DbInner& in) { return in.db.resolve_collection_id(st.collection); });
  if (!id) return std::nullopt;
  PreparedQuery out;
  out.query.collection_id = *id;
  out.query.limit = st.limit;
  if (st.order_by) {
    out.query.order_by = st.order_by->path;
    out.query.direction = st.order_by->descending ? SortDirection::Desc : SortDirection::Asc;
  }
  if (st.where) {
    out.query.predicate = bind_sql_predicate(info->fields, *st.where, params);
    if (!out.query.predicate) return std::nullopt;
  }
  if (!st.columns) {
    out.column_paths = top_level_field_paths(info->fields);
    names = first_path_segments(out.column_paths);
    return out;
  }
  out.column_paths = *st.columns;
  names = join_field_paths(out.column_paths);
  out.projection = resolve_select_columns(info->fields, out.column_paths);
  if (!out.projection) return std::nullopt;
  out.nested_columns = has_nested_columns(out.column_paths);
  return out;
}

PyRef cursor_execute(Object<Cursor>& self, const Args& args) {
  Cursor& c = self.value();
  // The type of sql is checked first, as every other argument's is.
  std::optional<std::string> sql = args.str(0);
  if (!sql) return {};
  if (c.closed) return raise(PyExc_RuntimeError, "cursor is closed");
  Result<SqlStatement> st = parse_sql_select(*sql);
  if (!st) return db_error_to_py_err(std::move(st.error())).raise();
  PyRef params = params_from_py(args, 1);
  if (!params) return {};
  size_t given = static_cast<size_t>(PyTuple_Size(params.get()));
  if (given != st->param_count) {
    return raise(PyExc_ValueError, "expected " + std::to_string(st->param_count) +
                                       " SQL parameters, got " + std::to_string(given));
  }
  std::vector<std::string> names;
  std::optional<PreparedQuery> prepared =
      prepare(database_of(c.database), *st, params.get(), names);
  if (!prepared) return {};
  PyRef description = build_description(names);
  if (!description) return {};
  c.description = std::move(description);
  c.statement = std::move(*prepared);
  c.buffer.clear();
  c.taken = 0;
  c.last_run.reset();
  return none();
}

// ---- Fetches ----

PyRef cursor_fetchone(Object<Cursor>& self, const Args&) {
  Cursor& c = self.value();
  if (!refill_rows(c, 1)) return {};
  return c.buffer.empty() ? none() : c.buffer.take_front();
}

// The first `count` buffered tuples (at most those buffered), removed.
PyRef take_list(Cursor& c, uint64_t count) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(count, c.buffer.size()));
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return {};
  for (size_t i = 0; i < n; ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), c.buffer.take_front().release());
  return list;
}

PyRef cursor_fetchmany(Object<Cursor>& self, const Args& args) {
  Cursor& c = self.value();
  uint64_t size = 1;
  if (args[0]) {
    std::optional<uint64_t> given = args.u64(0);
    if (!given) return {};
    size = *given;
  }
  if (!refill_rows(c, size)) return {};
  return take_list(c, size);
}

inline constexpr uint64_t kFetchAllBatch = 1024;

PyRef cursor_fetchall(Object<Cursor>& self, const Args&) {
  Cursor& c = self.value();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  // On a failure the rows already in the list go back to the front of the
  // buffer, so that the next fetch hands them out.
  auto give_back = [&]() -> PyRef {
    for (Py_ssize_t i = PyList_Size(list.get()); i-- > 0;)
      c.buffer.push_front(PyRef::borrow(PyList_GetItem(list.get(), i)));
    return {};
  };
  while (true) {
    if (!refill_rows(c, kFetchAllBatch)) return give_back();
    if (c.buffer.empty()) return list;
    while (!c.buffer.empty()) {
      if (PyList_Append(list.get(), c.buffer.front().get()) < 0) return give_back();
      c.buffer.take_front();
    }
  }
}

PyRef cursor_refill(Object<Cursor>& self, const Args& args) {
  std::optional<uint64_t> want = args.u64(0);
  if (!want) return {};
  return refill_rows(self.value(), *want) ? none() : PyRef();
}

PyRef cursor_close(Object<Cursor>& self, const Args&) {
  Cursor& c = self.value();
  c.closed = true;
  c.statement.reset();
  c.buffer.clear();
  c.taken = 0;
  c.last_run.reset();
  c.description = PyRef();
  return none();
}

PyRef cursor_description(Object<Cursor>& self) {
  const PyRef& d = self.value().description;
  return d ? d : none();
}

#ifdef VELMO_TEST_HOOKS
// Test builds only: from now on every run of the statement reports an I/O
// error after `rows` rows (None: runs succeed again).
PyRef cursor_fail_runs_at(Object<Cursor>& self, const Args& args) {
  Cursor& c = self.value();
  c.fail_runs_at.reset();
  if (!args.is_none(0)) {
    std::optional<uint64_t> rows = args.u64(0);
    if (!rows) return {};
    c.fail_runs_at = *rows;
  }
  c.last_run.reset();
  return none();
}

// Test builds only: the cursor's Database, so that tests write through it.
PyRef cursor_database(Object<Cursor>& self, const Args&) { return self.value().database; }
#endif

constexpr Method<Cursor> kCursorMethods[] = {
    {"execute", cursor_execute, "($self, sql, params=None)", "", Borrow::Exclusive},
    {"fetchone", cursor_fetchone, "($self)", "", Borrow::Exclusive},
    {"fetchmany", cursor_fetchmany, "($self, size=1)", "", Borrow::Exclusive},
    {"fetchall", cursor_fetchall, "($self)", "", Borrow::Exclusive},
    {"refill", cursor_refill, "($self, want)", "", Borrow::Exclusive},
    {"close", cursor_close, "($self)", "", Borrow::Exclusive},
#ifdef VELMO_TEST_HOOKS
    {"_fail_runs_at", cursor_fail_runs_at, "($self, rows)", "", Borrow::Exclusive},
    {"_database", cursor_database, "($self)", ""},
#endif
};

constexpr Getter<Cursor> kCursorGetters[] = {
    {"description", cursor_description, ""},
};

}  // namespace

Class<Cursor> cursor_class("Cursor", nullptr, methods<kCursorMethods>(), kCursorGetters);

}  // namespace velmo::py
