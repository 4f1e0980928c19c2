#include "python/dbapi.h"

#include "python/errors.h"

namespace velmo::py {

namespace {

// Opening a database file is not wired up yet.
PyRef dbapi_connect(const Args& args) {
  if (!args.str(0)) return {};
  return db_error_to_py_err(NotImplementedError{}).raise();
}

constexpr Function kDbapiFunctions[] = {
    {"connect", dbapi_connect, "(path)", ""},
};

}  // namespace

Class<Connection> connection_class("Connection", nullptr);
Class<Cursor> cursor_class("Cursor", nullptr);

PyRef make_connect_function(PyObject* dbapi_module) {
  return make_function(functions<kDbapiFunctions>()[0], dbapi_module);
}

}  // namespace velmo::py
