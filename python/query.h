// velmo.Collection and velmo.Query: the query builder.
#ifndef VELMO_PYTHON_QUERY_H_
#define VELMO_PYTHON_QUERY_H_

#include <string>

#include "python/binding.h"

namespace velmo::py {

// What a Collection object holds.
struct Collection {
  std::string name;  // as the caller gave it, untrimmed
  PyRef database;
};

// What a Query object holds.
struct Query {
  std::string collection_name;
  PyRef database;
};

extern Class<Collection> collection_class;
extern Class<Query> query_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_QUERY_H_
