// What Cursor.execute makes of one SELECT: the query request with its bound
// WHERE tree, the result columns and the description tuple.
#ifndef VELMO_PYTHON_DBAPI_STATEMENT_H_
#define VELMO_PYTHON_DBAPI_STATEMENT_H_

#include <optional>
#include <string>
#include <vector>

#include "core/query/predicate.h"
#include "core/record/row_value.h"
#include "core/record/schema.h"
#include "core/sql/parser.h"
#include "python/binding.h"

namespace velmo::py {

// A statement ready to run again at every refill.
struct PreparedQuery {
  QuerySpec query;
  // One per result column: the collection's top-level fields for `*`, else
  // the listed paths in the order written, duplicates kept.
  std::vector<FieldPath> column_paths;
  // For listed columns, the field of each column path; none for `*`.
  std::optional<std::vector<FieldDef>> projection;
  // Some column path is a strict prefix of another: a row is projected onto
  // the column paths before its values are read (the projection merges the
  // two values), else each value is read from the row at its path.
  bool nested_columns = false;
};

// The WHERE tree with each `?` replaced by its parameter (an item of the
// tuple `params`) converted by the type of the field it is compared with
// (the first field, in schema order, whose path is the comparison's).
// Nothing with the Python error set on an unknown path or a parameter that
// does not convert.
std::optional<Predicate> bind_sql_predicate(const std::vector<FieldDef>& fields,
                                            const SqlPredicate& node, PyObject* params);

// The paths of the one-segment fields, in schema order.
std::vector<FieldPath> top_level_field_paths(const std::vector<FieldDef>& fields);
// The first segment of each path.
std::vector<std::string> first_path_segments(const std::vector<FieldPath>& paths);
// Each path's segments joined with ".".
std::vector<std::string> join_field_paths(const std::vector<FieldPath>& paths);
// For each path, the first field in schema order with that path; ValueError
// "unknown field path [...]" otherwise.
std::optional<std::vector<FieldDef>> resolve_select_columns(const std::vector<FieldDef>& fields,
                                                            const std::vector<FieldPath>& paths);
// One (name, None, None, None, None, None, None) tuple per name.
PyRef build_description(const std::vector<std::string>& names);

// True when some path is a strict prefix of another.
bool has_nested_columns(const std::vector<FieldPath>& paths);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DBAPI_STATEMENT_H_
