#include "python/query.h"

namespace velmo::py {

Class<Collection> collection_class("Collection", nullptr);
Class<Query> query_class("Query", nullptr);

}  // namespace velmo::py
