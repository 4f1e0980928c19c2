/*
 * Builds the dbapi submodule's connect function. It opens a file database from the path argument,
 * wraps it in a Database object, and returns a Connection that holds that Database.
 */
#include "python/dbapi.h"

#include <string>
#include <utility>

#include "python/connection.h"
#include "python/database.h"
#include "python/errors.h"

namespace velmo::py {

namespace {

PyRef dbapi_connect(const Args& args) {
  std::optional<std::string> path = path_from_py(args, 0);
  if (!path) return {};
  Result<Db> opened = open_file_database(*path);
  // An open error is raised as the Python exception chosen by its variant. A failure to make
  // either object after this is an internal fault, not a raised error.
  if (!opened) return db_error_to_py_err(std::move(opened.error())).raise();
  PyRef database = database_class.make(DbInner{DbInner::Variant::File, std::move(*opened)});
  if (!database) fault_from_python_error("creating a Database");
  PyRef made = connection_class.make(Connection{std::move(database)});
  if (!made) fault_from_python_error("creating a Connection");
  return made;
}

constexpr Function kDbapiFunctions[] = {
    {"connect", dbapi_connect, "(path)", ""},
};

}  // namespace

PyRef make_connect_function(PyObject* dbapi_module) {
  return make_function(functions<kDbapiFunctions>()[0], dbapi_module);
}

}  // namespace velmo::py
