/*
 * Gives Python Connection objects their methods. cursor hands out a new Cursor that shares this
 * connection's database reference. close only sets a flag that cursor checks, so cursors made
 * earlier keep working.
 */
#include "python/connection.h"

#include <utility>

#include "python/cursor.h"

namespace velmo::py {

namespace {

PyRef connection_cursor(Object<Connection>& self, const Args&) {
  if (self.value().closed) return raise(PyExc_RuntimeError, "connection is closed");
  Cursor cursor;
  cursor.database = self.value().database;
  PyRef made = cursor_class.make(std::move(cursor));
  // Failing to build the Cursor is treated as a fault, not a Python exception.
  if (!made) fault_from_python_error("creating a Cursor");
  return made;
}

PyRef connection_close(Object<Connection>& self, const Args&) {
  self.value().closed = true;
  return none();
}

// commit and rollback: a connection only reads.
PyRef connection_commit(Object<Connection>&, const Args&) { return none(); }

// rollback reuses connection_commit, so both return None and change nothing.
constexpr Method<Connection> kConnectionMethods[] = {
    {"cursor", connection_cursor, "($self)", ""},
    {"close", connection_close, "($self)", "", Borrow::Exclusive},
    {"commit", connection_commit, "($self)", ""},
    {"rollback", connection_commit, "($self)", ""},
};

}  // namespace

Class<Connection> connection_class("Connection", nullptr, methods<kConnectionMethods>());

}  // namespace velmo::py
