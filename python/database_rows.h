// The Database methods that register collections and schema versions and
// read and write rows (database_rows.cc); listed in Database's method table.
#ifndef VELMO_PYTHON_DATABASE_ROWS_H_
#define VELMO_PYTHON_DATABASE_ROWS_H_

#include "python/binding.h"
#include "python/database.h"

namespace velmo::py {

PyRef database_register_collection(Object<Database>& self, const Args& args);
PyRef database_register_schema_version(Object<Database>& self, const Args& args);
PyRef database_plan_schema_version(Object<Database>& self, const Args& args);
PyRef database_rebuild_indexes(Object<Database>& self, const Args& args);
PyRef database_backfill_top_level_field(Object<Database>& self, const Args& args);
PyRef database_insert(Object<Database>& self, const Args& args);
PyRef database_get(Object<Database>& self, const Args& args);
PyRef database_delete(Object<Database>& self, const Args& args);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DATABASE_ROWS_H_
