// The plan text of a query request, built without running it.
#ifndef VELMO_CORE_QUERY_EXPLAIN_H_
#define VELMO_CORE_QUERY_EXPLAIN_H_

#include <string>

#include "core/catalog/catalog.h"
#include "core/error.h"
#include "core/query/predicate.h"

namespace velmo {

// "Plan:\n  CollectionScan\n  Filter ...\n" and so on; every line ends with
// a line feed. SchemaError UnknownCollectionId for an unknown collection.
Result<std::string> explain_query(const Catalog& catalog, const QuerySpec& spec);

}  // namespace velmo

#endif  // VELMO_CORE_QUERY_EXPLAIN_H_
