#include "python/query.h"

#include <memory>
#include <string_view>
#include <utility>

#include "core/query/execute.h"
#include "core/query/explain.h"
#include "core/query/predicate.h"
#include "core/text.h"
#include "python/database.h"
#include "python/name_cache.h"
#include "python/row_values.h"

namespace velmo::py {

namespace {

using Segments = std::vector<std::string>;

constexpr char kInvalidPath[] = "invalid path";

// ---- Paths ----

// The segments a path argument names: a dotted str (trimmed, then split on
// "." keeping empty pieces, so "a..b" has an empty middle segment), or a
// list or tuple of non-empty strs taken as they are.
std::optional<Segments> parse_path_arg(PyObject* o) {
  if (PyUnicode_Check(o)) {
    std::optional<std::string_view> text = str_view_from_py(o);
    if (!text) return std::nullopt;
    std::string_view rest = trim_unicode_whitespace(*text);
    if (rest.empty()) return value_error<Segments>("path must be non-empty");
    Segments out;
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
      out.emplace_back(rest.substr(0, dot));
    out.emplace_back(rest);
    return out;
  }
  if (PySequence_Check(o)) {
    // A list or tuple (or a subclass) is read by what it holds, as `all`'s
    // fields are; another sequence by the length it claims, and its own
    // error ends the reading where it holds fewer items.
    Py_ssize_t n = PyList_Check(o)    ? PyList_Size(o)
                   : PyTuple_Check(o) ? PyTuple_Size(o)
                                      : PySequence_Size(o);
    if (n < 0) return std::nullopt;
    Segments out;
    out.reserve(sequence_reserve(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(o, i));
      if (!item) return std::nullopt;
      if (!PyUnicode_Check(item.get())) break;
      std::optional<std::string_view> segment = str_view_from_py(item.get());
      if (!segment) return std::nullopt;
      out.emplace_back(*segment);
    }
    if (out.size() == static_cast<size_t>(n)) {
      if (out.empty()) return value_error<Segments>("path must have at least one segment");
      for (const std::string& s : out)
        if (s.empty()) return value_error<Segments>("path segments must be non-empty");
      return out;
    }
  }
  return value_error<Segments>(
      "path must be a dotted string (\"a.b\") or a tuple of strings (\"a\",\"b\")");
}

bool has_empty_segment(const Segments& segments) {
  for (const std::string& s : segments)
    if (s.empty()) return true;
  return segments.empty();
}

// The first field of the schema whose path has exactly these segments.
const FieldDef* find_field(const CollectionInfo& info, const Segments& segments) {
  for (const FieldDef& f : info.fields)
    if (f.path.segments == segments) return &f;
  return nullptr;
}

// The field that one entry of `fields` names, or null with ValueError.
const FieldDef* resolve_projection_path(const CollectionInfo& info, PyObject* o) {
  std::optional<Segments> segments = parse_path_arg(o);
  if (!segments) return nullptr;
  const FieldDef* field = nullptr;
  if (has_empty_segment(*segments)) {
    raise(PyExc_ValueError, kInvalidPath);
  } else if (!(field = find_field(info, *segments))) {
    raise(PyExc_ValueError, "unknown field path for this collection: " +
                                quoted_field_path(FieldPath{std::move(*segments)}));
  }
  return field;
}

// The paths of `all`'s fields argument: each item of a list or tuple (or of
// a subclass of either), else the object itself as the one path.
std::optional<std::vector<FieldPath>> projection_paths(const CollectionInfo& info,
                                                       PyObject* fields) {
  std::vector<FieldPath> paths;
  auto add = [&](PyObject* item) {
    const FieldDef* field = resolve_projection_path(info, item);
    if (field) paths.push_back(field->path);
    return field != nullptr;
  };
  bool is_list = PyList_Check(fields);
  if (is_list || PyTuple_Check(fields)) {
    auto size = is_list ? PyList_Size : PyTuple_Size;
    auto get = is_list ? PyList_GetItem : PyTuple_GetItem;
    // Resolving an item can run Python code that changes a list: hold each
    // item and read the size again every time.
    for (Py_ssize_t i = 0; i < size(fields); ++i) {
      PyRef item = PyRef::borrow(get(fields, i));
      if (!item || !add(item.get())) return std::nullopt;
    }
  } else if (!add(fields)) {
    return std::nullopt;
  }
  if (paths.empty()) {
    return value_error<std::vector<FieldPath>>("fields must list at least one schema path");
  }
  return paths;
}

// ---- Requests ----

// No filter: no predicate; one: its Eq; more: And of the Eqs in order.
PyResult<std::optional<Predicate>> filters_to_predicate(const std::vector<EqFilter>& filters) {
  std::vector<Predicate> eqs;
  eqs.reserve(filters.size());
  for (const EqFilter& f : filters) {
    if (has_empty_segment(f.path.segments)) {
      return std::unexpected(PendingError{PyExc_ValueError, kInvalidPath});
    }
    eqs.push_back(Predicate::compare(Predicate::Kind::Eq, f.path, f.value));
  }
  if (eqs.empty()) return std::optional<Predicate>();
  if (eqs.size() == 1) return std::optional<Predicate>(std::move(eqs.front()));
  return std::optional<Predicate>(Predicate::all_of(std::move(eqs)));
}

// The request of a query on the current view: the collection's id there,
// the filters, the limit and no ORDER BY. Runs under the mutex.
PyResult<QuerySpec> query_spec(const Db& db, const Query& q) {
  Result<uint32_t> id = db.resolve_collection_id(q.collection_name);
  if (!id) return std::unexpected(db_error_to_py_err(std::move(id.error())));
  PyResult<std::optional<Predicate>> predicate = filters_to_predicate(q.filters);
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  QuerySpec spec;
  spec.collection_id = *id;
  spec.predicate = std::move(*predicate);
  spec.limit = q.limit;
  return spec;
}

}  // namespace

// ---- Filters and runs ----

std::optional<EqFilter> filter_from_py(Database& d, const std::string& collection, PyObject* path,
                                       PyObject* value) {
  std::optional<Segments> segments = parse_path_arg(path);
  if (!segments) return std::nullopt;
  std::shared_ptr<const CollectionInfo> info = resolve_collection_info(d, collection);
  if (!info) return std::nullopt;
  if (has_empty_segment(*segments)) return value_error<EqFilter>(kInvalidPath);
  const FieldDef* field = find_field(*info, *segments);
  if (!field) return value_error<EqFilter>("unknown field path");
  std::optional<ScalarValue> v = filter_scalar_from_py(*field, value);
  if (!v) return std::nullopt;
  return EqFilter{FieldPath{std::move(*segments)}, std::move(*v)};
}

PyRef run_query(Database& d, const Query& q, PyObject* fields) {
  std::shared_ptr<const CollectionInfo> info = resolve_collection_info(d, q.collection_name);
  if (!info) return {};
  std::optional<std::vector<FieldPath>> projection;
  if (fields && fields != Py_None) {
    projection = projection_paths(*info, fields);
    if (!projection) return {};
  }
  std::optional<std::vector<RowPtr>> rows =
      engine_call(d, Access::Read, [&](DbInner& in) -> PyResult<std::vector<RowPtr>> {
        PyResult<QuerySpec> spec = query_spec(in.db, q);
        if (!spec) return std::unexpected(std::move(spec.error()));
        return carried(execute_to_rows(in.db.view(), *spec));
      });
  if (!rows) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows->size())));
  if (!list) return {};
  for (size_t i = 0; i < rows->size(); ++i) {
    const PackedRow& row = *(*rows)[i];
    PyRef dict = projection ? row_to_dict(project_row(row.decode(), *projection))
                            : packed_row_to_dict(row);
    if (!dict) return {};
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

PyRef new_query(Query q) {
  PyRef made = query_class.make(std::move(q));
  if (!made) fault_from_python_error("creating a Query");
  return made;
}

namespace {

// ---- Query ----

PyRef query_and_where(Object<Query>& self, const Args& args) {
  const Query& q = self.value();
  std::optional<EqFilter> filter =
      filter_from_py(database_of(q.database), q.collection_name, args[0], args[1]);
  if (!filter) return {};
  Query next = q;
  next.filters.push_back(std::move(*filter));
  return new_query(std::move(next));
}

PyRef query_limit(Object<Query>& self, const Args& args) {
  std::optional<uint64_t> n = args.u64(0);
  if (!n) return {};
  Query next = self.value();
  next.limit = *n;
  return new_query(std::move(next));
}

PyRef query_all(Object<Query>& self, const Args& args) {
  const Query& q = self.value();
  return run_query(database_of(q.database), q, args[0]);
}

PyRef query_explain(Object<Query>& self, const Args&) {
  const Query& q = self.value();
  std::optional<std::string> text =
      engine_call(database_of(q.database), Access::Read, [&](DbInner& in) -> PyResult<std::string> {
        PyResult<QuerySpec> spec = query_spec(in.db, q);
        if (!spec) return std::unexpected(std::move(spec.error()));
        return carried(explain_query(in.db.view().catalog, *spec));
      });
  if (!text) return {};
  return str_to_py(*text);
}

constexpr Method<Query> kQueryMethods[] = {
    {"and_where", query_and_where, "($self, path, value)",
     "Add another equality predicate; combined with previous filters using logical AND."},
    {"limit", query_limit, "($self, n)", ""},
    {"all", query_all, "($self, fields=None)", ""},
    {"explain", query_explain, "($self)", ""},
};

}  // namespace

Class<Query> query_class("Query", nullptr, methods<kQueryMethods>());

}  // namespace velmo::py
