// The dbapi submodule of velmo: the function connect, which opens a file
// database and returns a velmo.dbapi.Connection (connection.h); its cursors
// (cursor.h) run SQL SELECT, a small read-only adapter in the manner of
// DB-API 2.0.
#ifndef VELMO_PYTHON_DBAPI_H_
#define VELMO_PYTHON_DBAPI_H_

#include "python/binding.h"

namespace velmo::py {

// The function `connect`, bound to the submodule.
PyRef make_connect_function(PyObject* dbapi_module);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DBAPI_H_
