#include "python/database.h"

namespace velmo::py {

Class<Database> database_class(
    "Database",
    "Python `Database`: Velmo engine behind an internal mutex (safe across threads that release "
    "the GIL).");

}  // namespace velmo::py
