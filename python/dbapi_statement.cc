/*
 * Turns the parts of a parsed SELECT into what a cursor runs. It binds each WHERE placeholder to a
 * Python parameter by the type of the field compared, resolves column paths against the schema,
 * joins column names and builds the description tuple. Path lookups go through a FieldsByPath
 * built from the schema fields on each call. Failures return nothing with a Python ValueError set,
 * except impossible states, which are internal faults.
 */
#include "python/dbapi_statement.h"

#include <algorithm>
#include <utility>

#include "core/record/fields_by_path.h"
#include "python/row_values.h"

namespace velmo::py {

namespace {

void raise_unknown_path(const FieldPath& path) {
  raise(PyExc_ValueError, "unknown field path " + quoted_field_path(path));
}

// Maps each SQL comparison or connective to the engine's predicate kind, one to one. A value
// outside the enum falls through the switch to the fault.
Predicate::Kind predicate_kind(SqlPredicate::Kind kind) {
  switch (kind) {
    case SqlPredicate::Kind::Eq: return Predicate::Kind::Eq;
    case SqlPredicate::Kind::Lt: return Predicate::Kind::Lt;
    case SqlPredicate::Kind::Lte: return Predicate::Kind::Lte;
    case SqlPredicate::Kind::Gt: return Predicate::Kind::Gt;
    case SqlPredicate::Kind::Gte: return Predicate::Kind::Gte;
    case SqlPredicate::Kind::And: return Predicate::Kind::And;
    case SqlPredicate::Kind::Or: return Predicate::Kind::Or;
  }
  fault("unknown SQL predicate kind");
}

// Walks the tree depth first. And and Or rebuild their children in order and stop at the first
// child that fails. Every other node compares one field path with one placeholder.
std::optional<Predicate> bind_node(const FieldsByPath& fields, const SqlPredicate& node,
                                   PyObject* params) {
  Predicate::Kind kind = predicate_kind(node.kind);
  if (kind == Predicate::Kind::And || kind == Predicate::Kind::Or) {
    std::vector<Predicate> children;
    children.reserve(node.children.size());
    for (const SqlPredicate& child : node.children) {
      std::optional<Predicate> bound = bind_node(fields, child, params);
      if (!bound) return std::nullopt;
      children.push_back(std::move(*bound));
    }
    return kind == Predicate::Kind::And ? Predicate::all_of(std::move(children))
                                        : Predicate::any_of(std::move(children));
  }
  // The comparison's path must name a schema field, because that field's type decides how the
  // parameter converts.
  const FieldDef* field = fields.find(node.path);
  if (!field) {
    raise_unknown_path(node.path);
    return std::nullopt;
  }
  // The parser numbers placeholders from 0 and execute checked their count.
  if (node.param_index >= static_cast<size_t>(PyTuple_Size(params)))
    fault("SQL placeholder index out of range");
  PyObject* param = PyTuple_GetItem(params, static_cast<Py_ssize_t>(node.param_index));
  // For example, with params (5,) and the node age < ? at index 0, the 5 is converted by the field
  // at path age and bound as Lt(age, 5). A refused conversion returns nothing.
  std::optional<ScalarValue> value = filter_scalar_from_py(*field, param);
  if (!value) return std::nullopt;
  return Predicate::compare(kind, node.path, std::move(*value));
}

}  // namespace

std::optional<Predicate> bind_sql_predicate(const std::vector<FieldDef>& fields,
                                            const SqlPredicate& node, PyObject* params) {
  return bind_node(FieldsByPath(fields), node, params);
}

std::vector<FieldPath> top_level_field_paths(const std::vector<FieldDef>& fields) {
  std::vector<FieldPath> out;
  for (const FieldDef& f : fields)
    if (f.path.size() == 1) out.push_back(f.path);
  return out;
}

std::vector<std::string> first_path_segments(const std::vector<FieldPath>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const FieldPath& p : paths) out.push_back(p.front());
  return out;
}

// Segments ["a", "b"] become "a.b"; a one-segment path stays as it is.
std::vector<std::string> join_field_paths(const std::vector<FieldPath>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const FieldPath& p : paths) {
    std::string name;
    for (const std::string& segment : p.segments) {
      if (!name.empty()) name += '.';
      name += segment;
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Stops at the first unknown path, so the ValueError names that path and no later one.
std::optional<std::vector<FieldDef>> resolve_select_columns(const std::vector<FieldDef>& fields,
                                                            const std::vector<FieldPath>& paths) {
  std::vector<FieldDef> out;
  out.reserve(paths.size());
  FieldsByPath by_path(fields);
  for (const FieldPath& p : paths) {
    const FieldDef* field = by_path.find(p);
    if (!field) {
      raise_unknown_path(p);
      return std::nullopt;
    }
    out.push_back(*field);
  }
  return out;
}

PyRef build_description(const std::vector<std::string>& names) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  if (!out) return {};
  for (size_t i = 0; i < names.size(); ++i) {
    PyRef name = str_to_py(names[i]);
    if (!name) return {};
    PyObject* n = Py_None;
    // PyTuple_Pack takes its own reference to each item, so the six slots can share the one
    // borrowed None.
    PyRef column = PyRef::steal(PyTuple_Pack(7, name.get(), n, n, n, n, n, n));
    if (!column) return {};
    // PyTuple_SetItem takes over the column's reference, hence the release.
    PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), column.release());
  }
  return out;
}

bool has_nested_columns(const std::vector<FieldPath>& paths) {
  // In segment order a path's extensions follow it and its copies, so a
  // strict prefix is always a strict prefix of its next distinct neighbour.
  std::vector<const FieldPath*> sorted;
  sorted.reserve(paths.size());
  for (const FieldPath& p : paths) sorted.push_back(&p);
  std::ranges::sort(sorted, [](const FieldPath* a, const FieldPath* b) { return path_less(*a, *b); });
  // For example, paths c, a.b and a sort to a, a.b, c. The neighbours a and a.b match on a's one
  // segment, so the result is true.
  for (size_t i = 1; i < sorted.size(); ++i) {
    const FieldPath& a = *sorted[i - 1];
    const FieldPath& b = *sorted[i];
    if (a.size() < b.size() && std::equal(a.segments.begin(), a.segments.end(), b.segments.begin()))
      return true;
  }
  return false;
}

}  // namespace velmo::py
