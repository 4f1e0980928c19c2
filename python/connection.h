// velmo.dbapi.Connection: a Database opened by dbapi.connect, handing out
// cursors. A connection only reads: commit and rollback do nothing.
#ifndef VELMO_PYTHON_CONNECTION_H_
#define VELMO_PYTHON_CONNECTION_H_

#include "python/binding.h"

namespace velmo::py {

// What a Connection object holds.
struct Connection {
  PyRef database;
  bool closed = false;
};

extern Class<Connection> connection_class;

}  // namespace velmo::py

#endif  // VELMO_PYTHON_CONNECTION_H_
