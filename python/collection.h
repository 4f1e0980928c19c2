// velmo.Collection: a collection name bound to its Database. where starts a
// Query (query.h); all reads every row. Like a Query it keeps no collection
// id and no schema: each call resolves the name again on the current view.
#ifndef VELMO_PYTHON_COLLECTION_H_
#define VELMO_PYTHON_COLLECTION_H_

#include <string>

#include "python/binding.h"

namespace velmo::py {

// What a Collection object holds.
struct Collection {
  std::string name;  // as the caller gave it, untrimmed
  PyRef database;
};

extern Class<Collection> collection_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_COLLECTION_H_
