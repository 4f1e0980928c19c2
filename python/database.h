// velmo.Database: the Python handle of one engine database.
#ifndef VELMO_PYTHON_DATABASE_H_
#define VELMO_PYTHON_DATABASE_H_

#include "python/binding.h"

namespace velmo::py {

// What a Database object holds.
struct Database {};

extern Class<Database> database_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DATABASE_H_
