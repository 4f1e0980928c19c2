// Start-up of the extension module velmo: the only exported symbol.
#include <Python.h>

#include "python/binding.h"
#include "python/collection.h"
#include "python/connection.h"
#include "python/cursor.h"
#include "python/database.h"
#include "python/dbapi.h"
#include "python/query.h"
#include "python/transaction.h"

namespace velmo::py {

namespace {

// Set as the module's __doc__ through add, so __doc__ is also listed in __all__.
constexpr char kModuleDoc[] =
    "Velmo Python bindings: a typed embedded database built on the Velmo engine.\n"
    "\n"
    "Import ``Database`` for ``open``, ``open_in_memory``, ``register_collection``, "
    "``register_schema_version``, ``insert``, ``get``, ``delete``, ``transaction`` (context "
    "manager), ``collection`` (query builder), and ``collection_names``. The experimental "
    "``velmo.dbapi`` module provides a small read-only DB-API 2.0 adapter (minimal SELECT "
    "subset). See the package README for ``fields_json`` and error mapping.";

constexpr char kVersion[] = "0.13.0";

// Created with an empty doc and no per-module state; the real doc text is attached after creation.
PyModuleDef velmo_module = {
    PyModuleDef_HEAD_INIT, "velmo", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Set once a module has been made: the module cannot be initialised twice in
// one process. A failed initialisation leaves it clear, so it can be retried.
bool initialised = false;

// Appends `name` to the module's __all__ (made empty when absent), then sets
// the attribute. A failure of the list itself is an internal fault.
bool add(PyObject* module, const char* name, PyObject* value) {
  // On the first add there is no __all__ yet. The lookup error is cleared and a new empty list is
  // stored before appending.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = must(PyRef::steal(PyList_New(0)), "creating __all__");
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0)
      fault_from_python_error("setting __all__");
  }
  PyRef text = must(PyRef::steal(PyUnicode_FromString(name)), "appending to __all__");
  if (PyList_Append(all.get(), text.get()) < 0) fault_from_python_error("appending to __all__");
  // Only this final attribute set may fail softly; the caller then returns empty with the Python
  // error set.
  return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_class(PyObject* module, ClassBase& cls) {
  PyTypeObject* type = cls.type();
  // A null type stops the build with false, and nothing is added.
  return type && add(module, cls.name(), reinterpret_cast<PyObject*>(type));
}

PyRef make_dbapi() {
  PyRef dbapi = PyRef::steal(PyModule_New("dbapi"));
  if (!dbapi) return {};
  PyRef connect = make_connect_function(dbapi.get());
  if (!connect) return {};
  // The function's exported name is read back from the object made, so it matches the name the
  // function table gave it.
  PyRef name = PyRef::steal(PyObject_GetAttrString(connect.get(), "__name__"));
  std::optional<std::string> text = name ? str_from_py(name.get()) : std::nullopt;
  if (!text || !add(dbapi.get(), text->c_str(), connect.get())) return {};
  if (!add_class(dbapi.get(), connection_class) || !add_class(dbapi.get(), cursor_class)) return {};
  return dbapi;
}

PyRef make_module() {
  // Any later call in the process gets ImportError, so the first module stays the only one.
  if (initialised) {
    return raise(PyExc_ImportError, "velmo may be initialised only once per interpreter process");
  }
  PyRef m = PyRef::steal(PyModule_Create(&velmo_module));
  if (!m) return {};
  PyRef doc = PyRef::steal(PyUnicode_FromString(kModuleDoc));
  PyRef version = PyRef::steal(PyUnicode_FromString(kVersion));
  if (!doc || !add(m.get(), "__doc__", doc.get())) return {};
  if (!version || !add(m.get(), "__version__", version.get())) return {};
  // Database, Transaction, Collection and Query are exported in this order, each also appended to
  // __all__. The first failure drops the partly built module.
  for (ClassBase* cls :
       {static_cast<ClassBase*>(&database_class), static_cast<ClassBase*>(&transaction_class),
        static_cast<ClassBase*>(&collection_class), static_cast<ClassBase*>(&query_class)}) {
    if (!add_class(m.get(), *cls)) return {};
  }
  PyRef dbapi = make_dbapi();
  if (!dbapi) return {};
  // The submodule is bound under the name it was created with and then under dbapi, and each add
  // also appends that name to __all__.
  const char* dbapi_name = PyModule_GetName(dbapi.get());
  if (!dbapi_name || !add(m.get(), dbapi_name, dbapi.get())) return {};
  if (!add(m.get(), "dbapi", dbapi.get())) return {};
  initialised = true;
  return m;
}

}  // namespace

}  // namespace velmo::py

// The entry point that Python's import looks up for the extension velmo; the whole build runs
// inside run_guarded.
PyMODINIT_FUNC PyInit_velmo(void) {
  return velmo::py::run_guarded([] { return velmo::py::make_module(); });
}
