// velmo.Collection and velmo.Query: the query builder.
//
// Both classes are immutable: Collection.where starts a Query, and every
// builder method of a Query returns a new one. Neither keeps a collection id
// or a schema: each call resolves the collection name again on the current
// view, so a query follows schema changes and sees an open transaction's
// staged rows.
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

// What a Collection object holds.
struct Collection {
  std::string name;  // as the caller gave it, untrimmed
  PyRef database;
};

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

extern Class<Collection> collection_class;
extern Class<Query> query_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_QUERY_H_
