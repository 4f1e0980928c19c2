// Engine errors as Python exceptions.
#ifndef VELMO_PYTHON_ERRORS_H_
#define VELMO_PYTHON_ERRORS_H_

#include <Python.h>

#include <string>

#include "core/error.h"
#include "python/binding.h"

namespace velmo::py {

// A Python exception not yet raised: its class and its one argument. Made
// without touching any Python object, so it may be built under a lock.
struct PendingError {
  PyObject* type;  // one of the interpreter's exception classes
  std::string message;

  // Sets it as the current exception; the exception object itself is made
  // when it reaches Python, so its args are (message,).
  PyRef raise() const { return py::raise(type, message); }
};

// OSError for Io, RuntimeError for Transaction and NotImplemented, ValueError
// for the rest; the message is the inner error's text, without the prefix
// of the whole DbError display.
PendingError db_error_to_py_err(DbError e);

}  // namespace velmo::py

#endif  // VELMO_PYTHON_ERRORS_H_
