// velmo.Query: the query builder that Collection.where starts.
//
// A Query is immutable: every builder method returns a new one. It keeps no
// collection id and no schema: each call resolves the collection name again
// on the current view, so a query follows schema changes and sees an open
// transaction's staged rows.
#ifndef VELMO_PYTHON_QUERY_H_
#define VELMO_PYTHON_QUERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record/row_value.h"
#include "core/record/scalar.h"
#include "python/binding.h"

namespace velmo::py {

// One equality filter; the value was converted with the field's type when
// the filter was added.
struct EqFilter {
  FieldPath path;
  ScalarValue value;
};

// What a Query object holds.
struct Query {
  std::optional<uint64_t> limit;
  std::string collection_name;
  std::vector<EqFilter> filters;  // combined with AND, in the order added
  PyRef database;
};

extern Class<Query> query_class;

struct Database;

// One filter from where / and_where: the path checked against the schema
// copied under one hold of the mutex, the value converted after it.
std::optional<EqFilter> filter_from_py(Database& d, const std::string& collection, PyObject* path,
                                       PyObject* value);

// The rows of `all` as a list of dicts. Takes the mutex twice: for the
// schema the projection is checked against, then for the engine query. The
// rows come out as shared handles and become dicts after the release.
PyRef run_query(Database& d, const Query& q, PyObject* fields);

// A new Query object holding q.
PyRef new_query(Query q);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_QUERY_H_
