// The dbapi submodule: connect, velmo.dbapi.Connection and Cursor.
#ifndef VELMO_PYTHON_DBAPI_H_
#define VELMO_PYTHON_DBAPI_H_

#include "python/binding.h"

namespace velmo::py {

// What a Connection object holds.
struct Connection {
  PyRef database;
  bool closed = false;
};

// What a Cursor object holds.
struct Cursor {
  PyRef database;
  PyRef description;  // None until a statement is prepared
  bool closed = false;
};

extern Class<Connection> connection_class;
extern Class<Cursor> cursor_class;

// The function `connect`, bound to the submodule.
PyRef make_connect_function(PyObject* dbapi_module);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_DBAPI_H_
